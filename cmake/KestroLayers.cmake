# One static library per folder under src/, each a layer that may include only itself and the
# layers below it. The build enforces that: a layer's sources see the project's headers through
# an include directory of its own that holds only the folders it may use, so an include that
# points up fails to compile ("No such file or directory").

set(KESTRO_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# The Qt and standard headers that nearly every source includes, parsed once per layer instead
# of once per source, with GCC and clang alike. clang-tidy parses each source without them
# (scripts/lint.sh drops them from the compile commands it reads): every source includes what
# it uses.
set(KESTRO_PCH_HEADERS <QByteArray> <QList> <QObject> <QString> <QStringList> <QtGlobal>
    <algorithm> <array> <functional> <memory> <optional> <utility> <vector>)

# kestro_layer(<name> SOURCES <files...> USES <lower layers...> QT <Qt components...>)
# USES lists the layers directly below that this one calls; what they use comes with them.
function(kestro_layer name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES;QT")
    set(visible ${name})
    foreach(lower IN LISTS arg_USES)
        list(APPEND visible ${lower} ${KESTRO_LAYER_${lower}_VISIBLE})
    endforeach()
    list(REMOVE_DUPLICATES visible)
    set(KESTRO_LAYER_${name}_VISIBLE ${visible} CACHE INTERNAL "")

    set(view ${KESTRO_LAYER_ROOT}/${name})
    file(REMOVE_RECURSE ${view})
    file(MAKE_DIRECTORY ${view})
    foreach(folder IN LISTS visible)
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${view}/${folder} SYMBOLIC)
    endforeach()

    list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    add_library(kestro_${name} STATIC ${arg_SOURCES})
    target_include_directories(kestro_${name} PRIVATE ${view})
    list(TRANSFORM arg_USES PREPEND kestro_)
    list(TRANSFORM arg_QT PREPEND Qt6::)
    target_link_libraries(kestro_${name} PUBLIC ${arg_USES} ${arg_QT})
    if(KESTRO_PCH_HEADERS)
        target_precompile_headers(kestro_${name} PRIVATE ${KESTRO_PCH_HEADERS})
    endif()
endfunction()

# For a target above every layer (the program, tests, fuzzers): sees all of src/.
function(kestro_sees_all target)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()

# kestro_shared_pch(<base> <headers...>): <base> precompiles the headers; kestro_reuse_pch(<t>
# <base>) lets target <t>, built with the same flags, use them. Tests are one source each, so a
# header set parsed once for all of them saves most of their compile time.
function(kestro_shared_pch base)
    if(KESTRO_PCH_HEADERS)
        target_precompile_headers(${base} PRIVATE ${KESTRO_PCH_HEADERS} ${ARGN})
    endif()
endfunction()
function(kestro_reuse_pch target base)
    if(KESTRO_PCH_HEADERS)
        target_precompile_headers(${target} REUSE_FROM ${base})
    endif()
endfunction()

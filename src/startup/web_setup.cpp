/*
 * Connects the web front to the settings and to a server session. openWebPort loads the
 * certificate files if any are named, starts listening and hands back the service, or null with a
 * message for the start. composeWebFront then builds the front that answers the requests and makes
 * it ask the session's admission rules about each peer. run.cpp composes the front only when the
 * port is open.
 */
#include "startup/web_setup.h"

#include "platform/address_text.h"
#include "platform/console_text.h"
#include "platform/path_trust.h"
#include "platform/real_http_service.h"
#include "web/web_front.h"
#include "wire/server_session.h"

#include <QFile>
#include <QHostInfo>

namespace kestro {

namespace {

constexpr qsizetype kLargestPemFile = qsizetype{1024} * 1024;

// The PEM file of `setting`; null with the start's message when it cannot be used. The private
// key must be the user's own and closed to others, as a key file is.
std::optional<QByteArray> readPemFile(const Catalogue& msg, QLatin1StringView setting,
                                      const QString& path, bool secret, QString* error) {
    // Writes the message if the caller wants one and gives nullopt, so each check can end the
    // function in one statement.
    const auto fail = [&](const QString& why) {
        if (error)
            *error = msg.webCertificateUnusable.arg(setting, escapeControls(path), why);
        return std::nullopt;
    };
    if (secret) {
        // The key is judged before it is opened, so its text is not read unless the verdict is
        // good. 077 is octal and covers the permission bits of group and others.
        const PathVerdict verdict = judgePath(path, TrustRule{PathKind::File, 077, true});
        if (!verdict.trusted())
            return fail(pathFlawText(msg, escapeControls(path), PathKind::File, verdict));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(escapeControls(file.errorString()));
    // Asks for one byte more than the limit: a file of exactly 1048576 bytes passes, while a
    // larger one gives 1048577 and is refused without being loaded whole.
    QByteArray text = file.read(kLargestPemFile + 1);
    if (text.size() > kLargestPemFile || !text.contains("-----BEGIN "))
        return fail(QStringLiteral("no PEM text"));
    return text;
}

}  // namespace

QStringList webHostNames(const Settings& settings, const QString& hostName) {
    QStringList names{QStringLiteral("localhost")};
    const QString name = hostName.toLower();
    // Without this test an empty host name would add "" and ".local". A host called "Office" gives
    // "localhost", "office" and "office.local", followed by the configured names.
    if (!name.isEmpty())
        names << name << name + QStringLiteral(".local");
    names << settings.webHosts;
    return names;
}

std::unique_ptr<HttpService> openWebPort(const Settings& settings, const Catalogue& msg,
                                         HttpService::Handler handler, QString* error) {
    // settings.web must hold a value: it is dereferenced without a test, so a caller comes here
    // only when KESTRO_WEB is not off.
    const WebAddress& web = *settings.web;
    std::optional<HttpTlsFiles> tls;
    // One path without the other also enters this branch and fails on the missing file, so half a
    // configuration does not fall back to plain HTTP.
    if (!settings.webCertificate.isEmpty() || !settings.webCertificateKey.isEmpty()) {
        const std::optional<QByteArray> certificate =
            readPemFile(msg, kWebCertificateSetting, settings.webCertificate, false, error);
        if (!certificate)
            return nullptr;
        const std::optional<QByteArray> key =
            readPemFile(msg, kWebCertificateKeySetting, settings.webCertificateKey, true, error);
        if (!key)
            return nullptr;
        tls = HttpTlsFiles{*certificate, *key};
    }
    auto service = std::make_unique<RealHttpService>();
    // The handler is moved into the service. When listening fails, the service is destroyed on
    // return and the handler with it.
    const std::optional<QString> problem =
        service->listen(web.address, web.port, webLimits(), tls, std::move(handler));
    if (!problem)
        return service;
    // The words "in use" in the problem's text choose the message about an occupied port; other
    // problems are shown in full, with "::" standing for Any.
    if (error) {
        const QString port = QString::number(web.port);
        const QString setting(kWebSetting);
        const QString address = web.address.protocol() == QAbstractSocket::AnyIPProtocol
                                    ? QStringLiteral("::")
                                    : addressText(web.address);
        *error =
            problem->contains(QStringLiteral("in use"))
                ? msg.portInUse.arg(port, setting)
                : msg.portNotOpened.arg(port, setting, address, setting, escapeControls(*problem));
    }
    return nullptr;
}

std::unique_ptr<WebFront> composeWebFront(ServerSession& session, const Settings& settings,
                                          std::vector<QByteArray> keys) {
    WebSettings web;
    web.hosts.names = webHostNames(settings, QHostInfo::localHostName());
    web.keys = std::move(keys);
    web.usageDatabase = settings.usageDatabase;
    web.limits = settings.volumeLimits;
    auto front = std::make_unique<WebFront>(session.program, session.uplinkServer, web);
    // Captures the session by reference, so the front must go before the session does. The peer is
    // dressed as a Datagram, which puts web requests under the same admission rules as datagrams.
    front->admits = [&session](const QString& peerIp, const QString& localIp) {
        Datagram arrival;
        arrival.senderIp = peerIp;
        arrival.localIp = localIp;
        // An address that does not parse leaves the index at the Datagram's initial value, and
        // admission decides with that.
        if (const std::optional<QHostAddress> local = parseAddressLiteral(localIp))
            arrival.interfaceIndex = session.program.rt.interfaces.indexOfAddress(*local);
        return session.admission.admits(arrival);
    };
    return front;
}

}  // namespace kestro

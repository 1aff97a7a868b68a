#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>

namespace kestro::pictures {

// The program's artwork, drawn in code so that the program ships no image files. Every
// picture is square; the status pictures are 32×32 and are shown at their own size.

// The program icon (a globe with an uplink arrow) at 32×32 or 16×16 pixels.
QPixmap programIcon(int size);
// Both sizes of the program icon, for the title bar.
QIcon programIconSet();

QPixmap network();    // two computers joined by a cable
QPixmap checkMark();  // green check mark: the request succeeded
QPixmap cross();      // red circle with a white cross: the request failed

// The watch mode's uplink states, for the tray icon and the watch window: a grey globe (no
// connection), an amber globe with a dotted arc (being dialed), a green globe with the uplink
// arrow (connected).
QPixmap uplinkNone(int size = 32);
QPixmap uplinkDialing(int size = 32);
QPixmap uplinkConnected(int size = 32);

// The windows' classic small sans-serif face at `pointSize`. The layout is measured in
// pixels for that face, so where it is missing a narrow look-alike stands in rather than the
// desktop's (usually wider) default, which would cut captions off.
QFont windowFont(double pointSize = 8.25);

}  // namespace kestro::pictures

// The pictures of the shell, drawn at run time: tray states, window icon, About background, tab icons.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace vlpt {

// Tray pictures in the order of the image list: the index is the picture's place in it.
enum class TTrayPicture { Online = 0, Download = 1, Offline = 2 };

// Main thread only (QPixmap needs the GUI thread). Every picture is drawn afresh on each call.
class TShellPictures {
public:
    // The tray picture at the usual tray sizes.
    static QIcon TrayIcon(TTrayPicture picture);
    static QPixmap TrayPixmap(TTrayPicture picture, int size);
    // The application's window icon.
    static QIcon WindowIcon();
    // The About window's background, `width` × `height`, with the product name in its left panel.
    static QPixmap AboutBackground(const QString& productName, int width, int height);
    // Icons of the site manager's tabs.
    static QIcon AllowedIcon();
    static QIcon BlockedIcon();
};

} // namespace vlpt

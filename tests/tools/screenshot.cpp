// screenshot OUT.png [WINDOW [--title TEXT] | --rect X Y WIDTH HEIGHT]
//
// Writes what an X display shows (DISPLAY) as a PNG: the window with the X id WINDOW (decimal or
// 0x hexadecimal, as xdotool prints it), a rectangle of the screen, or the whole screen. With
// --title, the window's picture gets a plain title bar holding TEXT (its title, as the window
// names itself) on top, where a window manager would draw one: a display without one shows
// none. Exit status 1 when nothing could be grabbed or written, 64 for a wrong command line.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstring>

namespace {

bool number(const char* text, qulonglong& value) {
    bool ok = false;
    value = QString::fromLocal8Bit(text).toULongLong(&ok, 0);
    return ok;
}

int usage() {
    std::fputs("usage: screenshot OUT.png [WINDOW [--title TEXT] | --rect X Y WIDTH HEIGHT]\n", stderr);
    return 64;
}

// The picture under a title bar of its own width.
QImage titled(const QPixmap& picture, const QString& title) {
    const int bar = 30;
    QImage out(picture.width(), picture.height() + bar, QImage::Format_RGB32);
    out.fill(QColor(0xE4, 0xE4, 0xE4));
    QPainter painter(&out);
    painter.setPen(QColor(0xC4, 0xC4, 0xC4));
    painter.drawLine(0, bar - 1, out.width(), bar - 1);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(0x20, 0x20, 0x20));
    painter.drawText(QRect(0, 0, out.width(), bar - 1), Qt::AlignCenter, title);
    painter.drawPixmap(0, bar, picture);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3 && argc != 5 && argc != 7) return usage();
    qulonglong window = 0;
    qulonglong rect[4] = {0, 0, 0, 0};
    bool cropped = false;
    QString title;
    if (argc == 3 || argc == 5) {
        if (!number(argv[2], window)) return usage();
        if (argc == 5) {
            if (std::strcmp(argv[3], "--title") != 0) return usage();
            title = QString::fromLocal8Bit(argv[4]);
        }
    }
    if (argc == 7) {
        if (std::strcmp(argv[2], "--rect") != 0) return usage();
        for (int i = 0; i < 4; ++i) {
            if (!number(argv[3 + i], rect[i]) || rect[i] > 65535) return usage();
        }
        cropped = true;
    }
    const bool withTitle = argc == 5;
    const QString out = QString::fromLocal8Bit(argv[1]);
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt takes its own options (-title among them) out of the arguments: they were read above.
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    QPixmap picture;
    if (screen && cropped) {
        picture = screen->grabWindow(0, static_cast<int>(rect[0]), static_cast<int>(rect[1]),
                                     static_cast<int>(rect[2]), static_cast<int>(rect[3]));
    } else if (screen) {
        picture = screen->grabWindow(static_cast<WId>(window));
    }
    const bool saved =
        !picture.isNull() && (withTitle ? titled(picture, title).save(out, "PNG") : picture.save(out, "PNG"));
    if (!saved) {
        std::fprintf(stderr, "screenshot: cannot grab or write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}

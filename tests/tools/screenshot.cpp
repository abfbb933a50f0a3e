// screenshot OUT.png [WINDOW | --rect X Y WIDTH HEIGHT]
//
// Writes what an X display shows (DISPLAY) as a PNG: the window with the X id WINDOW (decimal or
// 0x hexadecimal, as xdotool prints it), a rectangle of the screen, or the whole screen. Exit
// status 1 when nothing could be grabbed or written, 64 for a wrong command line.
#include <QGuiApplication>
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
    std::fputs("usage: screenshot OUT.png [WINDOW | --rect X Y WIDTH HEIGHT]\n", stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3 && argc != 7) return usage();
    qulonglong window = 0;
    qulonglong rect[4] = {0, 0, 0, 0};
    bool cropped = false;
    if (argc == 3 && !number(argv[2], window)) return usage();
    if (argc == 7) {
        if (std::strcmp(argv[2], "--rect") != 0) return usage();
        for (int i = 0; i < 4; ++i) {
            if (!number(argv[3 + i], rect[i]) || rect[i] > 65535) return usage();
        }
        cropped = true;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    QPixmap picture;
    if (screen && cropped) {
        picture = screen->grabWindow(0, static_cast<int>(rect[0]), static_cast<int>(rect[1]),
                                     static_cast<int>(rect[2]), static_cast<int>(rect[3]));
    } else if (screen) {
        picture = screen->grabWindow(static_cast<WId>(window));
    }
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "screenshot: cannot grab or write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

// Renders the app's icon drawing into the PNG sizes of the icon theme, at build time:
//   tulvo_render_icon <drawing.svg> <output folder> <size>...
// writes <output folder>/<size>x<size>/apps/org.tulvo.Tulvo.png for each size.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    // The program name counts as the first argument, so four means a drawing, a folder and at
    // least one size. Usage errors exit with 2, file errors with 1.
    if (arguments.size() < 4) {
        std::fprintf(stderr, "usage: tulvo_render_icon <drawing.svg> <output folder> <size>...\n");
        return 2;
    }
    QSvgRenderer drawing(arguments[1]);
    if (!drawing.isValid()) {
        std::fprintf(stderr, "tulvo_render_icon: cannot read %s\n", qPrintable(arguments[1]));
        return 1;
    }
    // Sizes are checked as they are reached, so a bad third size stops the run with the first two
    // images already written.
    for (qsizetype i = 3; i < arguments.size(); ++i) {
        bool ok = false;
        const int size = arguments[i].toInt(&ok);
        if (!ok || size <= 0) {
            std::fprintf(stderr, "tulvo_render_icon: not a size: %s\n", qPrintable(arguments[i]));
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised pixels; without the fill, areas the drawing leaves open
        // would show garbage.
        image.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the image is saved.
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            drawing.render(&painter, QRectF(0, 0, size, size));
        }
        // The size replaces both %2 marks: 48 gives <output folder>/48x48/apps.
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(arguments[2]).arg(size);
        if (!QDir().mkpath(folder) || !image.save(folder + QStringLiteral("/org.tulvo.Tulvo.png"))) {
            std::fprintf(stderr, "tulvo_render_icon: cannot write into %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}

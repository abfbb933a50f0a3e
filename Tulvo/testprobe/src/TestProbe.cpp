/*
 * Lets a test ask over a local socket what the running app shows. Creating the plugin with a
 * socket path starts a server owned by the application. Each connection's request line is parsed,
 * dispatched on its "op", answered from the live widgets and their accessibility trees, and the
 * connection is then closed. The handlers run from socket signals in the server's own thread, so a
 * request is answered only while that thread's event loop is running.
 */
#include "Tulvo/testprobe/TestProbe.hpp"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QGenericPlugin>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>
#include <cstdio>
#include <functional>

namespace tulvo::testprobe {

namespace {

// A request line longer than this is no request of the tests.
constexpr qint64 maxRequest = 4096;

QJsonObject describe(QAccessibleInterface* element) {
    const QAccessible::State state = element->state();
    const QRect rect = element->rect();
    return QJsonObject{
        {QStringLiteral("found"), true},
        {QStringLiteral("name"), element->text(QAccessible::Name)},
        {QStringLiteral("description"), element->text(QAccessible::Description)},
        {QStringLiteral("value"), element->text(QAccessible::Value)},
        {QStringLiteral("role"), static_cast<int>(element->role())},
        {QStringLiteral("checked"), static_cast<bool>(state.checked)},
        {QStringLiteral("enabled"), !state.disabled},
        {QStringLiteral("focused"), static_cast<bool>(state.focused)},
        {QStringLiteral("visible"), !state.invisible},
        {QStringLiteral("x"), rect.x()},
        {QStringLiteral("y"), rect.y()},
        {QStringLiteral("width"), rect.width()},
        {QStringLiteral("height"), rect.height()},
    };
}

// Depth first through the visible part of one window's accessibility tree.
QAccessibleInterface* findIn(QAccessibleInterface* element,
                             const std::function<bool(const QString&)>& matches, int depth) {
    // The null check also covers a window or child that has no accessibility interface. An
    // invisible element hides its whole subtree from the search. The root has depth 0, so elements
    // down to depth 64 are examined and deeper ones are cut off, which bounds the recursion.
    if (element == nullptr || depth > 64 || element->state().invisible) return nullptr;
    if (matches(element->text(QAccessible::Name))) return element;
    const int count = element->childCount();
    for (int i = 0; i < count; ++i) {
        if (QAccessibleInterface* found = findIn(element->child(i), matches, depth + 1)) return found;
    }
    return nullptr;
}

QJsonObject find(const QJsonObject& request) {
    std::function<bool(const QString&)> matches;
    // When a request carries both keys, "name" wins and "nameContains" is ignored.
    if (request.contains(QStringLiteral("name"))) {
        const QString name = request.value(QStringLiteral("name")).toString();
        matches = [name](const QString& text) { return text == name; };
    } else if (request.contains(QStringLiteral("nameContains"))) {
        const QString part = request.value(QStringLiteral("nameContains")).toString();
        // Every string contains the empty string, so without the isEmpty test an empty part would
        // match the first visible element.
        matches = [part](const QString& text) { return !part.isEmpty() && text.contains(part); };
    } else {
        return QJsonObject{{QStringLiteral("error"), QStringLiteral("find needs name or nameContains")}};
    }
    // Presence of the key decides, not its value: "window": "" searches only the windows whose
    // title is empty.
    const bool anyWindow = !request.contains(QStringLiteral("window"));
    const QString title = request.value(QStringLiteral("window")).toString();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || (!anyWindow && window->windowTitle() != title)) continue;
        if (QAccessibleInterface* found = findIn(QAccessible::queryAccessibleInterface(window), matches, 0)) {
            QJsonObject element = describe(found);
            element.insert(QStringLiteral("window"), QString::number(window->winId()));
            return element;
        }
    }
    return QJsonObject{{QStringLiteral("found"), false}};
}

QJsonObject windows() {
    QJsonArray list;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const QRect frame = window->frameGeometry();
        // Hidden windows are listed too, but with an empty id, because winId() would create a
        // native window for a widget that has none yet.
        list.append(QJsonObject{
            {QStringLiteral("title"), window->windowTitle()},
            {QStringLiteral("visible"), window->isVisible()},
            {QStringLiteral("active"), window->isActiveWindow()},
            {QStringLiteral("x"), frame.x()},
            {QStringLiteral("y"), frame.y()},
            {QStringLiteral("width"), frame.width()},
            {QStringLiteral("height"), frame.height()},
            {QStringLiteral("id"), window->isVisible() ? QString::number(window->winId()) : QString()},
        });
    }
    return QJsonObject{{QStringLiteral("windows"), list}};
}

QJsonObject answer(const QByteArray& line) {
    // Input that is not a JSON object yields an empty object here, so "op" is empty and the reply
    // is the unknown op error.
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    const QString op = request.value(QStringLiteral("op")).toString();
    if (op == QLatin1String("find")) return find(request);
    if (op == QLatin1String("windows")) return windows();
    return QJsonObject{{QStringLiteral("error"), QStringLiteral("unknown op")}};
}

// Listens on `path`; the server lives as long as the application.
QObject* startProbe(const QString& path) {
    auto* server = new QLocalServer(qApp);
    // The access option takes effect when the socket is created, so it must be set before
    // listen().
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a run that crashed would make listen() fail, so it is removed first.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        std::fprintf(stderr, "test probe: cannot listen on %s\n", qPrintable(path));
        delete server;
        return nullptr;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        // Takes all waiting connections, however many have queued up by the time the signal is
        // handled.
        while (QLocalSocket* connection = server->nextPendingConnection()) {
            QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
            QObject::connect(connection, &QLocalSocket::readyRead, connection, [connection] {
                // Data may arrive in pieces, so a partial line stays buffered until the next
                // readyRead. Without a newline, 4096 buffered bytes still wait, while 4097 abort
                // the connection.
                if (!connection->canReadLine()) {
                    if (connection->bytesAvailable() > maxRequest) connection->abort();
                    return;
                }
                const QByteArray reply =
                    QJsonDocument(answer(connection->readLine(maxRequest))).toJson(QJsonDocument::Compact);
                connection->write(reply + '\n');
                // Closing waits until the reply has been written; the disconnected signal then
                // deletes the socket.
                connection->disconnectFromServer();
            });
        }
    });
    return server;
}

}  // namespace

QObject* TestProbePlugin::create(const QString& key, const QString& specification) {
    // The key is compared without regard to case, and an empty socket path starts nothing.
    if (key.compare(QLatin1String("tulvoprobe"), Qt::CaseInsensitive) != 0 || specification.isEmpty())
        return nullptr;
    return startProbe(specification);
}

}  // namespace tulvo::testprobe

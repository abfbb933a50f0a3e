// probe_request SOCKET JSON
//
// Sends one request line to the app's test probe (Tulvo/testprobe/TestProbe.hpp) and prints its answer line.
// Exit status 0 with an answer, 2 when none came within ten seconds, 64 for a wrong command line.
#include <QCoreApplication>
#include <QLocalSocket>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: probe_request SOCKET JSON\n", stderr);
        return 64;
    }
    QCoreApplication application(argc, argv);
    QLocalSocket socket;
    socket.connectToServer(QString::fromLocal8Bit(argv[1]));
    if (!socket.waitForConnected(10000)) {
        std::fprintf(stderr, "probe_request: %s\n", qPrintable(socket.errorString()));
        return 2;
    }
    socket.write(QByteArray(argv[2]) + '\n');
    QByteArray reply;
    while (!reply.contains('\n') && socket.waitForReadyRead(10000)) reply += socket.readAll();
    if (!reply.contains('\n')) {
        std::fputs("probe_request: no answer\n", stderr);
        return 2;
    }
    std::fwrite(reply.constData(), 1, static_cast<std::size_t>(reply.indexOf('\n') + 1), stdout);
    return 0;
}

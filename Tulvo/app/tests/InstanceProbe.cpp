// A later start of the app as the single-instance tests run it, in a process of its own.
//   instance_probe <runtime folder> hand [arguments...]: claims; when another app runs, hands the
//     arguments over and ends with 0 when it took them, 1 with the refusal on stderr otherwise.
//   instance_probe <runtime folder> hold: claims and, when first, says "first" and runs until
//     it is killed.
// Any other outcome ends with 3 (this start was first) or 4 (the claim failed).

#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <cstring>

#include "Tulvo/app/SingleInstance.hpp"
#include "Tulvo/app/core/InstanceHandover.hpp"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc < 3) return 2;
    const std::string runtime = argv[1];
    const bool hold = std::strcmp(argv[2], "hold") == 0;
    tulvo::app::SingleInstance instance(runtime);
    const tulvo::app::SingleInstance::Role role = instance.claim();
    if (role == tulvo::app::SingleInstance::Role::failed) {
        std::fprintf(stderr, "%s\n", instance.error().c_str());
        return 4;
    }
    if (hold) {
        if (role != tulvo::app::SingleInstance::Role::first) return 5;
        std::puts("first");
        std::fflush(stdout);
        return QCoreApplication::exec();
    }
    if (role == tulvo::app::SingleInstance::Role::first) return 3;
    const std::vector<QUrl> urls =
        tulvo::app::core::urlsFromArguments(application.arguments().mid(3), QDir::currentPath());
    const std::string refusal =
        tulvo::app::SingleInstance::handOver(runtime, tulvo::app::core::Request{urls});
    if (refusal.empty()) return 0;
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 1;
}

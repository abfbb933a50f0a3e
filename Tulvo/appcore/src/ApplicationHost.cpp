/*
 * Holds the process's one application host and one clipboard, both null until their setters have
 * run, which is why callers such as AppModel::start() test the pointer they get before using it.
 */
#include "Tulvo/appcore/ApplicationHost.hpp"

namespace tulvo::appcore {

namespace {

std::shared_ptr<ApplicationHost>& hostSlot() {
    static std::shared_ptr<ApplicationHost> host;
    return host;
}

std::shared_ptr<Clipboard>& clipboardSlot() {
    static std::shared_ptr<Clipboard> clipboard;
    return clipboard;
}

}  // namespace

std::shared_ptr<ApplicationHost> sharedApplicationHost() {
    return hostSlot();
}

void setSharedApplicationHost(std::shared_ptr<ApplicationHost> host) {
    hostSlot() = std::move(host);
}

std::shared_ptr<Clipboard> sharedClipboard() {
    return clipboardSlot();
}

void setSharedClipboard(std::shared_ptr<Clipboard> clipboard) {
    clipboardSlot() = std::move(clipboard);
}

}  // namespace tulvo::appcore

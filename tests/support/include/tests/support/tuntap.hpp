// TAP and TUN devices whose carrier a test controls, and a relay that joins two TAP devices of
// different namespaces like a cable.
#pragma once

#include "tests/support/netns.hpp"

#include <string>
#include <thread>

namespace tulvo::testsupport {

// A persistent TAP (or TUN) device in a namespace. While attached, the test holds a descriptor
// and the link has carrier; detached, the device stays but its link is down.
class TunTapDevice {
  public:
    enum class Kind { tap, tun };
    TunTapDevice(const NetNamespace& ns, std::string name, Kind kind = Kind::tap);
    ~TunTapDevice();
    TunTapDevice(const TunTapDevice&) = delete;
    TunTapDevice& operator=(const TunTapDevice&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_; }
    void attach();
    void detach();

  private:
    int open() const;
    const NetNamespace& ns_;
    std::string name_;
    Kind kind_;
    int fd_ = -1;
};

// Copies Ethernet frames between two attached TAP devices in both directions.
class FrameRelay {
  public:
    FrameRelay(const TunTapDevice& a, const TunTapDevice& b);
    ~FrameRelay();
    FrameRelay(const FrameRelay&) = delete;
    FrameRelay& operator=(const FrameRelay&) = delete;

  private:
    int a_, b_;
    int stop_;
    std::thread thread_;
};

}  // namespace tulvo::testsupport

// The running provider executable: started with one end of a socket pair as descriptor 3, spoken
// to in newline-delimited JSON, and watched through a pidfd so that a crash is seen at once.
#pragma once

#include "../common/Channel.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <sys/types.h>
#include <functional>
#include <memory>
#include <string>

namespace tulvo::netd {

namespace wire = netext::wire;

class ProviderProcess : public std::enable_shared_from_this<ProviderProcess> {
  public:
    // Returns null with `error` set when the program cannot be started.
    static std::shared_ptr<ProviderProcess> spawn(asio::any_io_executor executor, const std::string& path,
                                                  std::string* error);
    ~ProviderProcess();

    // onGone runs once, when the channel closes or the process ends (whichever comes first).
    void start(std::function<void(const wire::Json&)> onMessage, std::function<void()> onGone);
    void send(const wire::Json& message, int fd = -1);
    void kill();
    pid_t pid() const { return pid_; }

  private:
    ProviderProcess(asio::any_io_executor executor, pid_t pid, int pidfd, netext::UniqueFd channel);
    void waitExit();
    void gone();

    pid_t pid_;
    bool reaped_ = false;
    bool gone_ = false;
    asio::posix::stream_descriptor pidfd_;
    std::shared_ptr<netext::Channel> channel_;
    std::function<void(const wire::Json&)> onMessage_;
    std::function<void()> onGone_;
};

}  // namespace tulvo::netd

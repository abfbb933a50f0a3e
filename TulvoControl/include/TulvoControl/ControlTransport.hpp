// Limits, the transport error and the blocking primitives of the control socket.
//
// Every descriptor of the control socket is non-blocking and close-on-exec, writes never
// raise SIGPIPE, and every wait is a poll() bounded by an absolute deadline on the
// monotonic clock, so no thread ever waits on a silent peer without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace tulvo {

namespace ControlLimits {
// Longest request line, its newline not counted.
inline constexpr std::size_t maxRequestBytes = 1048576;
// Longest response line, its newline not counted.
inline constexpr std::size_t maxResponseBytes = 33554432;
// A socket path's UTF-8 form must be shorter than this (at most 103 bytes).
inline constexpr std::size_t socketPathCapacity = 104;
}  // namespace ControlLimits

// The control socket's only error type. Each case has one fixed English text.
class ControlTransportError : public std::exception {
  public:
    enum class Case {
        socketUnavailable,  // path, code
        pathTooLong,        // path
        insecureDirectory,  // directory path
        alreadyRunning,     // socket path
        timedOut,           // operation words
        io,                 // operation, code
        malformedResponse,  // decoder's description
        connectionClosed,
        messageTooLarge,
        untrustedPeer,
    };

    static ControlTransportError socketUnavailable(std::string path, int code);
    static ControlTransportError pathTooLong(std::string path);
    static ControlTransportError insecureDirectory(std::string directory);
    static ControlTransportError alreadyRunning(std::string socketPath);
    static ControlTransportError timedOut(std::string operation);
    static ControlTransportError io(std::string operation, int code);
    static ControlTransportError malformedResponse(std::string description);
    static ControlTransportError connectionClosed();
    static ControlTransportError messageTooLarge();
    static ControlTransportError untrustedPeer();

    Case errorCase() const { return case_; }
    // The path, directory, operation words or description the case carries ("" for none).
    const std::string& text() const { return text_; }
    // The errno value of socketUnavailable and io (0 for the other cases).
    int code() const { return code_; }

    // True for socketUnavailable only: nothing serves the socket.
    bool isSocketUnavailable() const { return case_ == Case::socketUnavailable; }

    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ControlTransportError& a, const ControlTransportError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.code_ == b.code_;
    }

  private:
    ControlTransportError(Case c, std::string text, int code);

    Case case_;
    std::string text_;
    int code_;
    std::string description_;
};

// The system's text for an errno value.
std::string systemErrorText(int code);

// Nanoseconds of the monotonic clock (it does not advance while the machine sleeps).
std::uint64_t controlClockNow();

// now + max(0, seconds). NaN and negative time-outs count as zero; infinite and huge
// ones saturate at the end of the clock's range instead of overflowing.
std::uint64_t controlDeadline(double seconds);

// Makes a descriptor non-blocking and close-on-exec (results ignored).
void prepareControlDescriptor(int fd);

// Waits until fd has the given poll events. Throws timedOut(operation) once the deadline
// has passed (also when it had passed before the call) and io("poll", errno) on failure.
void waitForControlDescriptor(int fd, short events, std::uint64_t deadline, const std::string& operation);

// Reads one line: the bytes up to the first newline (dropped with everything after it), or
// everything up to the end of the stream. Throws messageTooLarge once the line is longer
// than limit, connectionClosed at the end of an empty stream, timedOut(operation) at the
// deadline and io("read", errno) on a failed read.
std::string readControlLine(int fd, std::size_t limit, std::uint64_t deadline, const std::string& operation);

// Writes all bytes before the deadline; throws timedOut(operation) or io("write", errno).
void writeAll(const std::string& bytes, int fd, std::uint64_t deadline, const std::string& operation);

// Connects a new stream socket to path; the caller owns the returned descriptor.
// A full listen backlog is retried until the time-out runs out.
int connectControlSocket(const std::string& path, double timeout);

}  // namespace tulvo

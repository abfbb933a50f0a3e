// The request and response decoding shared by the server, the client and the fuzz target.
#pragma once

#include <optional>
#include <string>

#include "TulvoControl/ControlSocketServer.hpp"
#include "TulvoControl/ControlTransport.hpp"
#include "TulvoKit/ControlMessages.hpp"
#include "TulvoKit/WireCodec.hpp"

namespace tulvo::detail {

inline ControlResponse failureResponse(std::string message) {
    return ControlResponse::failure(std::move(message));
}

// The request a line holds, or absent when it holds none.
inline std::optional<ControlRequest> decodeRequestLine(const std::string& line) {
    try {
        auto result = WireCodec::tryDecode<ControlRequest>(line);
        if (!result) return std::nullopt;
        return std::move(result).value();
    } catch (...) {
        return std::nullopt;
    }
}

// The response a line holds; throws malformedResponse with the decoder's description.
inline ControlResponse decodeResponseLine(const std::string& line) {
    auto result = WireCodec::tryDecode<ControlResponse>(line);
    if (!result) throw ControlTransportError::malformedResponse(result.error().description());
    return std::move(result).value();
}

inline ControlSocketServer::Handler handlerFor(std::shared_ptr<ControlHandling> handling) {
    return [handling = std::move(handling)](ControlRequest request, ControlSocketServer::Reply reply) {
        handling->handle(std::move(request), std::move(reply));
    };
}

}  // namespace tulvo::detail

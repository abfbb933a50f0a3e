#include "TulvoControl/ControlLine.hpp"

#include <algorithm>

#include "TulvoKit/WireCodec.hpp"

namespace tulvo {

namespace {

// Line breaks can only be formatting whitespace: JSON strings never hold them raw.
std::string asLine(std::string json) {
    json.erase(std::remove_if(json.begin(), json.end(), [](char c) { return c == '\n' || c == '\r'; }),
               json.end());
    json.push_back('\n');
    return json;
}

}  // namespace

std::string encodeControlLine(const ControlRequest& request) {
    return asLine(WireCodec::encode(request));
}
std::string encodeControlLine(const ControlResponse& response) {
    return asLine(WireCodec::encode(response));
}

}  // namespace tulvo

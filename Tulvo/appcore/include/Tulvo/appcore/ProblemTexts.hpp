#pragma once
// The app's sentences for every configuration problem: the checks' findings, the wg-quick
// reader's errors and the tunnel-name problems, with "Line N: " in front when a line is known.
// Shown in the editor, the detail view, after an import and when a save is refused. Pure
// functions of their input and the current locale; any thread.

#include <optional>
#include <string>

#include "TulvoKit/ConfigIssue.hpp"
#include "TulvoKit/TunnelNameProblem.hpp"
#include "TulvoKit/WgQuickError.hpp"

namespace tulvo::appcore {

// The sentence for a finding; none for `other`, and for a syntax finding whose reader code has
// none.
std::optional<std::string> localizedText(const ConfigIssue::Code& code);
// The sentence for a reader error; none for `other`.
std::optional<std::string> localizedText(const WgQuickError::Code& code);
std::string localizedText(const TunnelNameProblem& problem);

// The sentence for the code, or the check's own message when the code has none, after
// "Line N: " when the finding has a line.
std::string displayText(const ConfigIssue& issue);
std::string displayText(const WgQuickError& error);

}  // namespace tulvo::appcore

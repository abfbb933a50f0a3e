// Everything of wg-quick reading, writing and checking in one include.
#pragma once

#include "TulvoKit/ConfigIssue.hpp"
#include "TulvoKit/ImportCheck.hpp"
#include "TulvoKit/NetworkPlan.hpp"
#include "TulvoKit/Redactor.hpp"
#include "TulvoKit/RouteOverlap.hpp"
#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/TunnelNameProblem.hpp"
#include "TulvoKit/WgQuickError.hpp"
#include "TulvoKit/WgQuickImport.hpp"
#include "TulvoKit/WgQuickSyntax.hpp"

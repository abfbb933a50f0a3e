#pragma once
// The store's answers to the control socket's requests. Each request goes through a table
// {request, refused when, handler}: the policy's refusal comes before the tunnel is looked up.
// Never throws. Main thread.

#include <QCoro/QCoroTask>
#include <QObject>
#include <string>
#include <string_view>
#include <vector>

#include "LivePolling.hpp"
#include "PolicyWatch.hpp"
#include "TunnelActions.hpp"
#include "TunnelEditing.hpp"
#include "TunnelList.hpp"
#include "TunnelLoader.hpp"

namespace tulvo::appcore {

class ControlRequests {
  public:
    // `owner` is the store: a request whose store went while it was answered says so.
    ControlRequests(QObject& owner, TunnelList& list, PolicyWatch& policy, TunnelLoader& loader,
                    LivePolling& polling, TunnelActions& actions, TunnelEditing& editing);

    // TunnelStore::handle, summaries and summary.
    QCoro::Task<ControlResponse> handle(ControlRequest request);
    std::vector<TunnelSummary> summaries();
    TunnelSummary summary(const backend::Tunnel& tunnel);

  private:
    using Handler = QCoro::Task<ControlResponse> (ControlRequests::*)(ControlRequest);
    struct Operation {
        std::string_view request;                   // ControlRequest::caseName()
        bool (*refusedWhen)(const ManagedPolicy&);  // answered with the policy's refusal
        Handler handler;
    };
    static const std::vector<Operation>& operations();

    QCoro::Task<ControlResponse> list(ControlRequest request);
    QCoro::Task<ControlResponse> status(ControlRequest request);
    QCoro::Task<ControlResponse> up(ControlRequest request);
    QCoro::Task<ControlResponse> down(ControlRequest request);
    QCoro::Task<ControlResponse> reconnect(ControlRequest request);
    QCoro::Task<ControlResponse> importConfig(ControlRequest request);
    QCoro::Task<ControlResponse> remove(ControlRequest request);
    QCoro::Task<ControlResponse> diagnostics(ControlRequest request);
    // up, down and reconnect: the lookup, the action and the answer.
    QCoro::Task<ControlResponse> tunnelAction(std::string text, std::string verb,
                                              QCoro::Task<ActionOutcome> (*act)(TunnelActions&, UUID));

    QObject& owner_;
    TunnelList& list_;
    PolicyWatch& policy_;
    TunnelLoader& loader_;
    LivePolling& polling_;
    TunnelActions& actions_;
    TunnelEditing& editing_;
};

}  // namespace tulvo::appcore

// Name lookups that their caller stops waiting for: at a deadline, when it
// is cancelled, or on stop(). getaddrinfo cannot be interrupted (a lost DNS
// packet costs seconds, a dead resolver tens of seconds), so one already
// running goes on to its end on Asio's resolver thread and its late answer
// is dropped; one still queued there is cancelled. A caller that waited for
// it would overrun its own time-out (a backend's connect time-out, a cluster
// replica's grant expiry) by that much. An IP address is not looked up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quillmar::proxy {

struct LookupResult {
    // timed_out when the deadline came first (or came while the answer
    // arrived: what follows the lookup has no time left), operation_aborted
    // when stop() or the caller's cancellation ended the wait, else the
    // resolver's own failure.
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver::results_type results;  // empty on failure
};

class NameLookup {
public:
    explicit NameLookup(boost::asio::any_io_executor executor);
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Resolves `host`:`port`, waiting no later than `deadline`. One at a
    // time per object. The host is taken by value: the coroutine may first
    // run after the caller's expression is gone. Never throws for resolver
    // failures.
    boost::asio::awaitable<LookupResult> resolve(std::string host, std::uint16_t port,
                                                 std::chrono::steady_clock::time_point deadline);
    // Ends the wait of the resolve() in progress, if any.
    void stop();

private:
    struct State;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> waiting_;
};

}  // namespace quillmar::proxy

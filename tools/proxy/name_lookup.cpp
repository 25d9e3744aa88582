#include "proxy/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace quillmar::proxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Shared with the resolver's completion, which may come long after the
// caller stopped waiting and its NameLookup is gone.
struct NameLookup::State {
    explicit State(const net::any_io_executor& ex) : resolver(ex), wait(ex) {}
    tcp::resolver resolver;
    net::steady_timer wait;
    std::optional<boost::system::error_code> ec;  // set when the lookup ended
    tcp::resolver::results_type results;
};

NameLookup::NameLookup(net::any_io_executor executor) : executor_(std::move(executor)) {}

void NameLookup::stop() {
    if (waiting_) waiting_->wait.cancel();
}

net::awaitable<LookupResult> NameLookup::resolve(std::string host, std::uint16_t port,
                                                 std::chrono::steady_clock::time_point deadline) {
    LookupResult out;
    // An address needs no lookup: nothing to wait for on the resolver's
    // one thread, behind lookups of names that do not answer.
    boost::system::error_code not_address;
    const net::ip::address address = net::ip::make_address(host, not_address);
    if (!not_address) {
        if (std::chrono::steady_clock::now() >= deadline)
            out.ec = net::error::timed_out;
        else
            out.results = tcp::resolver::results_type::create({address, port}, host, std::to_string(port));
        co_return out;
    }
    auto state = std::make_shared<State>(executor_);
    state->wait.expires_at(deadline);
    state->resolver.async_resolve(host, std::to_string(port),
                                  [state](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                      state->ec = ec;
                                      state->results = std::move(results);
                                      state->wait.cancel();
                                  });
    waiting_ = state;
    auto [waited] = co_await state->wait.async_wait(net::as_tuple(net::use_awaitable));
    if (waiting_ == state) waiting_.reset();
    if (!state->ec) {
        out.ec = waited ? net::error::operation_aborted : net::error::timed_out;
        // The resolver's one thread runs lookups in turn: one given up and
        // still queued would hold every later one (a backend's, Redis's) up
        // for as long as it takes. Cancelled, it never starts; one already
        // running cannot be stopped.
        state->resolver.cancel();
    } else if (std::chrono::steady_clock::now() >= deadline)
        out.ec = net::error::timed_out;
    else if (*state->ec)
        out.ec = *state->ec;
    else
        out.results = std::move(state->results);
    co_return out;
}

}  // namespace quillmar::proxy

// Name lookups end at their caller's deadline or stop(), whatever the
// resolver is doing: the proxy's connect time-out and a cluster replica's
// grant expiry hold even when DNS does not answer.
#include "proxy/name_lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using quillmar::proxy::LookupResult;
using quillmar::proxy::NameLookup;
using std::chrono::steady_clock;

TEST(NameLookup, EndsWithTheAnswerTheDeadlineOrAStop) {
    struct Case {
        const char* what;
        steady_clock::duration deadline_in;
        bool stopped;
        boost::system::error_code ec;
    };
    const Case cases[] = {
        {"answered", std::chrono::seconds(30), false, {}},
        // The answer may be in already, but nothing is left for the connect.
        {"past its deadline", std::chrono::seconds(-1), false, net::error::timed_out},
        // stop() runs before the resolver thread can have answered: the post
        // is queued ahead of anything the lookup itself queues.
        {"stopped", std::chrono::seconds(30), true, net::error::operation_aborted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net::io_context io;
        NameLookup lookup(io.get_executor());
        auto result = net::co_spawn(io, lookup.resolve("localhost", 8080, steady_clock::now() + c.deadline_in),
                                    net::use_future);
        if (c.stopped) net::post(io, [&] { lookup.stop(); });
        io.run();
        const LookupResult found = result.get();
        EXPECT_EQ(found.ec, c.ec) << found.ec.message();
        EXPECT_EQ(found.results.empty(), bool(c.ec));
        for (const auto& entry : found.results) EXPECT_EQ(entry.endpoint().port(), 8080);
    }
}

}  // namespace

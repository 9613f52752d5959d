// Load-time hand-over and service registration.
#include "fakes.h"

#include <climits>

namespace {

// Checks what the service tells its host. One test reads the calls recorded at load time, in their
// order; the other runs the init callback handed over then, and follows the capabilities callback
// found in that registration to the element it writes. The call log is cleared before each step
// that counts calls, since entries from an earlier step would be counted too.
class Registration : public fakes::Test {};

TEST(Load, HandsOverTheCallbackThenStartsTheLibraryAndRegistersNothing)
{
    // These are the calls kept from program start, so no fixture is needed; a count of two leaves
    // no room for a registration.
    std::vector<fakes::Call> startup = fakes::startup_calls();
    ASSERT_EQ(2u, startup.size()) << ::testing::PrintToString(startup);
    EXPECT_EQ("wsd_services_register_init", startup[0].name);
    EXPECT_FALSE(startup[0].is_null(0));
    EXPECT_EQ(startup[0].ptr(0), reinterpret_cast<const void *>(fakes::registered_init_callback()));
    EXPECT_EQ("analytics_init_dbus", startup[1].name);
    EXPECT_TRUE(startup[1].args.empty());
}

TEST_F(Registration, EveryCallRegistersTheSameServiceAndPassesTheHostResultBack)
{
    wsd_register_cb callback = fakes::registered_init_callback();
    ASSERT_NE(nullptr, callback);
    // The extremes show that the host's int comes back unchanged, neither narrowed nor mapped to
    // success and failure.
    for (int host_result : {0, 1, -1, 18, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(host_result);
        fakes::clear_calls();
        fakes::set_register_service_result(host_result);
        EXPECT_EQ(host_result, callback());
        std::vector<fakes::Call> log = fakes::calls();
        ASSERT_EQ(1u, log.size()) << ::testing::PrintToString(log);
        const fakes::Call &c = log[0];
        ASSERT_EQ("wsd_services_register_service", c.name);
        EXPECT_EQ("http://www.onvif.org/ver20/analytics/wsdl", c.text(0));
        EXPECT_EQ("norva/services", c.text(1));
        EXPECT_EQ("onvif/services", c.text(2));
        EXPECT_EQ(18, c.num(4));
        EXPECT_EQ(6, c.num(5));
        EXPECT_EQ("tan_service.conf", c.text(6));

        // The registered capabilities callback is the one that writes the
        // service's capabilities for the host.
        ASSERT_FALSE(c.is_null(3));
        auto capabilities = reinterpret_cast<wsd_capabilities_cb>(const_cast<void *>(c.ptr(3)));
        fakes::clear_calls();
        capabilities();
        std::vector<fakes::Call> written = fakes::calls_named("wsd_serialize_capabilities");
        ASSERT_EQ(1u, written.size());
        EXPECT_EQ("tan:Capabilities", written[0].text(3));
    }
}

} // namespace

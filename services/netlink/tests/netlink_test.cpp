// Netlink messages and delivery: nested attributes read back by the parser, malformed attribute
// streams refused, and unicast to a closed port or a full queue refused without keeping the
// message.
#include <gtest/gtest.h>

#include <cstring>

#include "memory/host/testing/fake_node.h"
#include "services/netlink/generic_netlink.h"

namespace kern {
namespace {

class netlink_test : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        genl_forget();
    }
};

TEST_F(netlink_test, nested_attributes_and_a_clone_read_back) {
    netlink_message* msg = netlink_message_alloc(64);
    ASSERT_NE(msg, nullptr);
    genl_message_put(msg, 20, 0, 7, 2, 1);
    netlink_attr* nest = netlink_nest_start(msg, 4);
    ASSERT_EQ(netlink_attr_put_u32(msg, 1, 0x1234), 0);
    ASSERT_EQ(netlink_attr_put(msg, 3, 3, "abc"), 0);   // padded to 4
    netlink_nest_end(msg, nest);
    netlink_message_finish(msg);
    EXPECT_EQ(msg->length, netlink_headers_size + 4 + 8 + 8);
    EXPECT_EQ(nest->length, 20);
    EXPECT_EQ(netlink_message_header(msg)->length, msg->length);
    EXPECT_EQ(netlink_attr_put(msg, 5, 64, "x"), -emsgsize);   // no room left

    netlink_message* copy = netlink_message_clone(msg);
    ASSERT_NE(copy, nullptr);
    netlink_message_free(msg);
    const netlink_attr* top[6];
    ASSERT_EQ(netlink_attrs_parse(copy->data + netlink_headers_size, copy->length - netlink_headers_size, top, 5, nullptr), 0);
    ASSERT_NE(top[4], nullptr);
    const netlink_attr* inner[4];
    ASSERT_EQ(netlink_attrs_parse(netlink_attr_data(top[4]), netlink_attr_payload_length(top[4]), inner, 3, nullptr), 0);
    ASSERT_NE(inner[1], nullptr);
    EXPECT_EQ(netlink_attr_u32(inner[1]), 0x1234u);
    ASSERT_NE(inner[3], nullptr);
    EXPECT_EQ(netlink_attr_payload_length(inner[3]), 3u);
    EXPECT_EQ(std::memcmp(netlink_attr_data(inner[3]), "abc", 3), 0);
    netlink_message_free(copy);
}

TEST_F(netlink_test, malformed_attribute_streams_are_refused) {
    struct row {
        const char* what;
        u16 length;      // the first attribute's length field
        u32 stream;      // bytes handed to the parser
        int expected;
    } rows[] = {
        {"fits", 8, 8, 0},
        {"runs past the stream", 12, 8, -einval},
        {"shorter than its header", 3, 8, -einval},
        {"shorter than its type needs", 6, 8, -einval},
        {"trailing bytes too few for a header", 8, 10, 0},
    };
    for (const row& r : rows) {
        alignas(4) u8 buf[16] = {};
        netlink_attr a = {r.length, 1};
        std::memcpy(buf, &a, sizeof a);
        const netlink_attr* table[2];
        const u16 min_lengths[] = {0, 4};
        EXPECT_EQ(netlink_attrs_parse(buf, r.stream, table, 1, min_lengths), r.expected) << r.what;
    }
}

TEST_F(netlink_test, unicast_reaches_an_open_port_only_and_a_full_queue_refuses) {
    netlink_endpoint ep{};
    ep.queue_limit = 64;
    ASSERT_EQ(netlink_endpoint_open(&ep), 0);
    EXPECT_NE(ep.port, 0u);
    auto message = [] {
        netlink_message* m = netlink_message_alloc(16);
        genl_message_put(m, 20, 0, 0, 2, 1);
        netlink_attr_put_u32(m, 1, 9);
        netlink_message_finish(m);
        return m;   // 28 bytes
    };
    EXPECT_EQ(netlink_unicast(message(), ep.port), 0);
    EXPECT_EQ(netlink_unicast(message(), ep.port), 0);
    EXPECT_EQ(netlink_unicast(message(), ep.port), -eagain);   // 84 > 64
    EXPECT_EQ(netlink_unicast(message(), ep.port + 1), -econnrefused);
    netlink_message* got = netlink_endpoint_receive(&ep);
    ASSERT_NE(got, nullptr);
    netlink_message_free(got);
    netlink_endpoint_close(&ep);   // frees the other one
    EXPECT_EQ(netlink_unicast(message(), ep.port), -econnrefused);
    EXPECT_EQ(netlink_endpoint_receive(&ep), nullptr);
}

}  // namespace
}  // namespace kern

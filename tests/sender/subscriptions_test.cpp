/*
 * Tests the sender's listener table, its handling of subscribe datagrams, and the control loop
 * that serves them. The table gives out slots in order. It renews an entry keyed by address and
 * port, and a sweep drops entries silent for more than 3000 ms by moving the last entry into the
 * gap. handle_subscribe checks a datagram, records the listener and returns an acknowledgement
 * with the format, the slot and the input name, or nothing when it ignores the datagram. The loop
 * tests open the control socket and set ctrl_port before starting ctrl_loop on its own thread,
 * then clear running before joining.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <thread>

#include "common/wire/byte_order.h"
#include "common/wire/stream_messages.h"
#include "sender/subscriptions.h"
#include "tests/support/joined_thread.h"

namespace ks {
namespace {

// Lets each test write an endpoint inline; the struct starts zeroed, so any field
// make_ipv4_address leaves alone stays zero.
sockaddr_in endpoint(const char* ip, uint16_t port) {
    sockaddr_in a{};
    make_ipv4_address(ip, port, a);
    return a;
}

TEST(ListenerTable, SlotsFillUpToTenAndRenewalKeepsTheSlot) {
    ListenerTable t;
    // subscribe returns a 1-based slot, so listener i lands in slot i + 1 and the tenth gets 10.
    for (int i = 0; i < kMaxListeners; ++i) EXPECT_EQ(t.subscribe(endpoint("127.0.0.1", 5000 + i), 100), i + 1);
    // A return of 0 means the subscription was refused.
    EXPECT_EQ(t.subscribe(endpoint("127.0.0.1", 6000), 100), 0) << "an eleventh listener is not added";
    EXPECT_EQ(t.count(), 10);
    // Port 5003 was added with i = 3, so renewing it at a later time returns its old slot 4 rather
    // than a new one.
    EXPECT_EQ(t.subscribe(endpoint("127.0.0.1", 5003), 200), 4);
    // The table is still full at ten, and the address is part of the key, so this is a new entry
    // and is refused.
    EXPECT_EQ(t.subscribe(endpoint("127.0.0.2", 5003), 200), 0) << "same port, other address is another listener";
}

TEST(ListenerTable, SilentListenersExpireAndTheLastTakesTheGap) {
    ListenerTable t;
    t.subscribe(endpoint("127.0.0.1", 1), 0);
    t.subscribe(endpoint("127.0.0.1", 2), 1000);
    t.subscribe(endpoint("127.0.0.1", 3), 1000);
    // Port 1 was last seen at 0: at 3000 its silence is exactly 3000 ms and it stays, while at
    // 3001 it is over the limit and goes.
    t.sweep(3000);
    EXPECT_EQ(t.count(), 3) << "exactly 3000 ms of silence is still kept";
    t.sweep(3001);
    ASSERT_EQ(t.count(), 2);
    ListenerList l;
    t.copy(l);
    // Port 1 left slot 1, and the last entry (port 3) moved into it; port 2 keeps slot 2.
    EXPECT_EQ(ntohs(l[0].sin_port), 3);
    EXPECT_EQ(ntohs(l[1].sin_port), 2);
    EXPECT_EQ(t.subscribe(endpoint("127.0.0.1", 3), 3100), 1) << "the moved listener reports its new, smaller slot";
    // A full table frees a place once an entry expires.
    for (int p = 10; t.count() < kMaxListeners; ++p) t.subscribe(endpoint("127.0.0.1", p), 4000);
    EXPECT_EQ(t.subscribe(endpoint("127.0.0.1", 99), 4500), 0);
    // At 4100, port 2 has been silent 3100 ms and goes, while port 3 (renewed at 3100) and the
    // entries from 4000 stay; the last entry fills slot 2, so the newcomer gets slot 10.
    t.sweep(4100);  // port 2 (last seen 1000) goes
    EXPECT_EQ(t.subscribe(endpoint("127.0.0.1", 99), 4500), 10);
}

// SetUp fills what the acknowledgement reads: rate, three channels, the uuid bytes and the meter
// that holds the input name.
class Subscribe : public ::testing::Test {
protected:
    SenderState st;
    SenderMeter meter;
    void SetUp() override {
        st.ctrl_port = 4464;
        st.sample_rate = 44100;
        st.set_channels(3);
        st.meter = &meter;
        st.uuid_bytes[0] = 0xab;
        st.uuid_bytes[15] = 0x5e;
        std::strcpy(meter.input_name, "Test Tone");
    }
    std::vector<uint8_t> send(std::vector<uint8_t> msg, const char* ip = "127.0.0.9", uint16_t from_port = 7777) {
        return handle_subscribe(st, msg.data(), msg.size(), endpoint(ip, from_port), 1000);
    }
};

TEST_F(Subscribe, AckCarriesFormatSlotAndName) {
    // The first listener, so the acknowledgement's frames field should carry slot 1.
    auto ack = send(encode_subscribe({6000}));
    KSPacketHeader h;
    ASSERT_TRUE(read_packet_header(ack.data(), ack.size(), h));
    EXPECT_EQ(h.type, uint8_t(KSPacketType::SUBSCRIBE_ACK));
    EXPECT_EQ(h.sample_type, kSampleTypeFloat32);
    EXPECT_EQ(h.channels, 3);
    EXPECT_EQ(h.sample_rate, 44100u);
    EXPECT_EQ(h.sequence, 0u);
    EXPECT_EQ(h.frames, 1) << "slot";
    EXPECT_EQ(h.sender_uuid, st.uuid_bytes) << "the receiver learns which source this address streams";
    // 9 is the length of "Test Tone", which follows the 36-byte header with no terminator.
    EXPECT_EQ(h.payload_len, 9);
    EXPECT_EQ(std::string(ack.begin() + 36, ack.end()), "Test Tone");
    ListenerList l;
    ASSERT_EQ(st.listeners.copy(l), 1);
    // The listener takes the datagram's source address, but the port named in the message (6000),
    // not the source port 7777.
    EXPECT_EQ(ipv4_text(l[0]), "127.0.0.9");
    EXPECT_EQ(ntohs(l[0].sin_port), 6000);
}

TEST_F(Subscribe, PortZeroMeansTheSendersControlPort) {
    send(encode_subscribe({0}));
    send(encode_subscribe({6001}));
    ListenerList l;
    ASSERT_EQ(st.listeners.copy(l), 2);
    // Port 0 is replaced by ctrl_port 4464, and the two differ in port, so both are kept.
    EXPECT_EQ(ntohs(l[0].sin_port), 4464);
    EXPECT_EQ(ntohs(l[1].sin_port), 6001);
}

TEST_F(Subscribe, ForeignOrMalformedDatagramsAreIgnored) {
    // Each copy breaks one thing: a flipped first byte, a different type byte, 35 bytes, or 53
    // bytes; none gets an answer or adds a listener.
    auto good = encode_subscribe({6000});
    auto bad_magic = good;
    bad_magic[0] ^= 1;
    auto bad_type = good;
    bad_type[5] = 1;
    auto short_msg = std::vector<uint8_t>(good.begin(), good.begin() + 35);
    auto long_msg = good;
    long_msg.resize(53);
    for (auto& m : {bad_magic, bad_type, short_msg, long_msg}) EXPECT_TRUE(send(m).empty());
    EXPECT_EQ(st.listeners.count(), 0);
    auto other_version = good;
    // A different byte 4 in a 52-byte datagram is still answered, so 52 bytes is accepted where 53
    // is not.
    other_version[4] = 9;
    other_version.resize(52);
    EXPECT_FALSE(send(other_version).empty());
}

TEST_F(Subscribe, LongNamesAreCutTo127Bytes) {
    std::memset(meter.input_name, 'x', 127);
    meter.input_name[127] = 0;
    // A 300-byte name is cut, giving a 36-byte header plus 127 bytes, the same size
    // handle_subscribe produces for a 127-byte input name.
    auto ack = encode_subscribe_ack({2, 48000, 1, std::string(300, 'y')});
    EXPECT_EQ(ack.size(), 36u + 127);
    EXPECT_EQ(send(encode_subscribe({1})).size(), 36u + 127);
}

TEST(CtrlLoop, AnswersSubscribersOnItsSocketAndStops) {
    SenderState st;
    SenderMeter meter;
    std::strcpy(meter.input_name, "Mic");
    st.meter = &meter;
    // Port 0 takes any free port; the port actually bound is then copied into ctrl_port so that
    // subscriptions naming port 0 map to it.
    ASSERT_TRUE(st.ctrl_sock.open(0, false));
    st.ctrl_port = st.ctrl_sock.local_port();
    std::atomic<bool> running{true};
    // The second action clears running, which is what ends ctrl_loop.
    test::JoinedThread t([&] { ctrl_loop(st, running); }, [&] { running = false; });

    UdpSocket rx;
    ASSERT_TRUE(rx.open_on("127.0.0.1", 0, false));
    auto sub = encode_subscribe({0});
    uint8_t buf[256];
    RecvResult r;
    // Three subscriptions from one socket renew a single listener, so each answer still carries
    // slot 1.
    for (int i = 0; i < 3; ++i) {
        rx.send_to(endpoint("127.0.0.1", st.ctrl_port), sub.data(), sub.size());
        r = rx.recv_from(buf, sizeof buf, 30000);
        ASSERT_EQ(r.status, RecvStatus::ok);
        KSPacketHeader h;
        ASSERT_TRUE(read_packet_header(buf, r.size, h));
        EXPECT_EQ(h.frames, 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 36, r.size - 36), "Mic");
    }
    ListenerList l;
    ASSERT_EQ(st.listeners.copy(l), 1);
    // The subscription named port 0, so the listener's port is the control port rather than rx's
    // own port.
    EXPECT_EQ(ntohs(l[0].sin_port), st.ctrl_port);
    running = false;
    t.join();
}

// One receiver renewing all the time keeps the control socket busy; another that went silent must
// still expire.
TEST(CtrlLoop, SilentListenersExpireWhileOthersKeepTheSocketBusy) {
    SenderState st;
    ASSERT_TRUE(st.ctrl_sock.open(0, false));
    st.ctrl_port = st.ctrl_sock.local_port();
    std::atomic<bool> running{true};
    test::JoinedThread t([&] { ctrl_loop(st, running); }, [&] { running = false; });

    UdpSocket silent, busy;
    ASSERT_TRUE(silent.open_on("127.0.0.1", 0, false));
    ASSERT_TRUE(busy.open_on("127.0.0.1", 0, false));
    // Each names its own port for audio, so the two are two listeners.
    auto silent_sub = encode_subscribe({silent.local_port()});
    auto sub = encode_subscribe({busy.local_port()});
    uint8_t buf[256];
    silent.send_to(endpoint("127.0.0.1", st.ctrl_port), silent_sub.data(), silent_sub.size());
    ASSERT_EQ(silent.recv_from(buf, sizeof buf, 30000).status, RecvStatus::ok);
    busy.send_to(endpoint("127.0.0.1", st.ctrl_port), sub.data(), sub.size());
    ASSERT_EQ(busy.recv_from(buf, sizeof buf, 30000).status, RecvStatus::ok);
    ASSERT_EQ(st.listeners.count(), 2);

    // Each renewal waits for its answer, so the socket never rests for long.
    const int64_t give_up_ms = steady_now_ms() + 30000;
    // Ends only if ctrl_loop sweeps while datagrams keep arriving; the 30 s bound keeps a loop
    // that never sweeps from running forever.
    while (st.listeners.count() != 1 && steady_now_ms() < give_up_ms) {
        busy.send_to(endpoint("127.0.0.1", st.ctrl_port), sub.data(), sub.size());
        ASSERT_EQ(busy.recv_from(buf, sizeof buf, 30000).status, RecvStatus::ok);
    }
    ListenerList l;
    ASSERT_EQ(st.listeners.copy(l), 1);
    // The survivor must be the socket that kept renewing.
    EXPECT_EQ(ntohs(l[0].sin_port), busy.local_port());
    running = false;
    t.join();
}

}  // namespace
}  // namespace ks

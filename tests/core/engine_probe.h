// The tests' one way into the engine's internals: its state groups, the
// members outside them, and the receiver thread's steps, which tests of an
// engine without receiver thread drive themselves.
#ifndef KUVO_TESTS_CORE_ENGINE_PROBE_H
#define KUVO_TESTS_CORE_ENGINE_PROBE_H

#include <algorithm>
#include <cstring>

#include "engine.h"

namespace kuvo {

class EngineProbe {
public:
    explicit EngineProbe(UdpEngine& e) : e_(e) {}

    ReceiverState& rx() const { return e_.rx; }
    SharedState& shared() const { return e_.shared; }
    LockFreeState& lockFree() const { return e_.lockFree; }
    UdpEngine::ReceiveTable& receiveTable() const { return e_.receiveTable; }
    ReceiveLimits& limits() const { return e_.limits; }
    recovery::Outbox& outbox() const { return e_.outbox; }
    PagePool& pagePool() const { return e_.pagePool; }
    platform::Mutex& mutex() const { return e_.engineMutex; }
    EngineState state() const { return EngineState(e_.lockFree.engineState.load()); }
    bool receiverThreadExists() const { return e_.receiverThread.exists(); }
    SocketHandle wakeReceiver() const { return e_.wakeReceiver; }
    SocketHandle wakeSender() const { return e_.wakeSender; }
    void setFirstSendPath(platform::SendPath path) const { e_.firstSendPath = path; }

    void signalWake() const { e_.signalWake(); }
    bool receiverPass() const { return e_.receiverPass(); }
    void sweep() const { e_.sweep(); }
    SocketStats& receiverStats(SocketHandle s) const { return e_.receiverStats(s); }
    // A fragment as socket `s` read it (none by default).
    FragmentOutcome acceptFragment(MessageTable& messages, uint8_t* datagram, SocketHandle s = invalidSocket) const {
        return e_.acceptFragment(s, messages, datagram);
    }
    // A datagram of registered socket `s`, as intake takes it.
    IntakeOutcome intakeDatagram(SocketHandle s, const platform::DatagramSlot& datagram, SenderCache& cache) const {
        ReadContext ctx{e_.receiverStats(s), cache};
        const IntakeOutcome r = e_.intakeDatagram(e_.receiveTable.find(s), datagram, ctx);
        cache = ctx.cache;
        return r;
    }
    // One read of registered socket `s` as intake takes it. Where a plan can
    // be made its bytes go to the planned places in order, as the system puts
    // them: a coalesced read (`segmentSize` > 0) whole to a plan of one read,
    // else each datagram of it to a read of a planned batch.
    IntakeOutcome intakeRead(SocketHandle s, const uint8_t* bytes, long length, const Endpoint& from,
                             uint32_t segmentSize) const {
        const auto entry = e_.receiveTable.find(s);
        ReadContext ctx{e_.receiverStats(s)};
        const size_t total = std::min(size_t(length), platform::kLargestRead);
        if (!e_.planRead(entry, ReceiveBatch::kCapacity)) {
            platform::DatagramSlot read{e_.rx.batch->buffers[0], length, from, segmentSize};
            std::memcpy(read.data, bytes, total);
            e_.intakeRead(entry, read, ctx, 0);
            return ctx.result;
        }
        ReadPlan& plan = *e_.rx.plan;
        const size_t step = plan.batch && segmentSize > 0 ? segmentSize : total;
        uint32_t reads = 0;
        for (size_t at = 0; at < total && reads < plan.readCount(); at += step, ++reads) {
            platform::ScatterRead& r = plan.reads[reads];
            const size_t n = std::min(step, total - at);
            r.read.length = plan.batch ? long(n) : length;
            r.read.from = from;
            r.read.segmentSize = plan.batch ? 0 : segmentSize;
            for (size_t i = 0, put = 0; i < r.partCount && put < n; ++i) {
                const size_t part = std::min(r.parts[i].length, n - put);
                std::memcpy(r.parts[i].data, bytes + at + put, part);
                put += part;
            }
        }
        e_.intakeScatteredReads(entry, int(reads), ctx);
        return ctx.result;
    }
    void queueCompleted(SocketHandle s) const { e_.queueCompleted(s); }
    // Fragments a read put straight into their slots, so far.
    uint64_t placedFragments() const { return e_.rx.placedFragments; }
    void sendDueStatus() const { e_.sendDueStatus(); }
    void dropDeliveryQueues(SocketHandle s) const { e_.dropDeliveryQueues(s); }   // engineMutex held

private:
    UdpEngine& e_;
};

inline EngineProbe internals(UdpEngine& e) { return EngineProbe(e); }
inline EngineProbe internals(UdpEngine* e) { return EngineProbe(*e); }

}  // namespace kuvo

#endif  // KUVO_TESTS_CORE_ENGINE_PROBE_H

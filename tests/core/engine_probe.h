// The tests' one way into the engine's internals: its state groups, the
// members outside them, and the receiver thread's steps, which tests of an
// engine without receiver thread drive themselves.
#ifndef KUVO_TESTS_CORE_ENGINE_PROBE_H
#define KUVO_TESTS_CORE_ENGINE_PROBE_H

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
        uint32_t controlRead = 0;
        return e_.intakeDatagram(e_.receiveTable.find(s), datagram, cache, e_.receiverStats(s), controlRead);
    }
    void queueCompleted(SocketHandle s) const { e_.queueCompleted(s); }
    void sendDueStatus() const { e_.sendDueStatus(); }
    void dropDeliveryQueues(SocketHandle s) const { e_.dropDeliveryQueues(s); }   // engineMutex held

private:
    UdpEngine& e_;
};

inline EngineProbe internals(UdpEngine& e) { return EngineProbe(e); }
inline EngineProbe internals(UdpEngine* e) { return EngineProbe(*e); }

}  // namespace kuvo

#endif  // KUVO_TESTS_CORE_ENGINE_PROBE_H

// The engine's lifecycle: construction with the wake pair and the receiver
// thread's start handshake, and destruction.
#include "engine.h"

#include <algorithm>
#include <limits>
#include <new>

namespace kuvo {
namespace {
constexpr int kThreadWaitStepMs = 50;
}

UdpEngine::UdpEngine() {
    platform::randomBytes(idSeed, sizeof idSeed);
    Md5Digest(idSeed, sizeof idSeed).writeHex(sessionText, sizeof sessionText);
    const ReceiveLimits* forTests = limitsForTests.load();
    limits = forTests != nullptr ? *forTests : ReceiveLimits::forMachine(platform::physicalMemoryBytes());
    rx.partials.setLimits(limits.partialBytes, limits.partialClaimBytes);
    rx.partials.setHook(&UdpEngine::countPartial, this);
    if (pagePool.create(&rx.partials)) rx.partials.setPool(&pagePool);

    if (!platform::startup()) return;   // Unavailable, and no mutex
    // Waiting for messages needs the condition as much as the mutex: without
    // both the engine runs unlocked and without a receiver thread.
    if (!engineMutex.create() || !messageQueued.create()) {
        engineMutex.destroy();
        lockFree.engineState = NoReceiver;
        return;
    }
    lockFree.engineState = NoReceiver;
    // Without its mutex and condition recovery stays off: sends go as before.
    if (!outbox.mutex.create() || !outbox.changed.create()) outbox.mutex.destroy();
    if (const uint64_t memory = platform::physicalMemoryBytes(); memory > 0)
        outbox.retainBudget = std::min(outbox.retainBudget, memory / 64);
    rx.batch.reset(new (std::nothrow) ReceiveBatch);
    // Without a plan every read goes to the batch's buffers.
    if (platform::scatterReadsWork()) rx.plan.reset(new (std::nothrow) ReadPlan);
    if (!rx.batch || !rx.poller.create()) return;
    if (!platform::createWakePair(wakeSender, wakeReceiver)) {
        wakeSender = wakeReceiver = invalidSocket;
        rx.poller.destroy();
        return;
    }
    watch(wakeReceiver);
    startReceiver();
}

void UdpEngine::startReceiver() {
    lockFree.engineState = Starting;
    bool started = receiverThread.start(&UdpEngine::receiverThreadMain, this);
    // Handshake: the thread reports Running, or Stopped when its first
    // passes failed; there is no overall time-out.
    while (started) {
        platform::Thread::Wait w = receiverThread.waitFor(kThreadWaitStepMs);
        if (w != platform::Thread::Wait::TimedOut || lockFree.engineState == Stopped) {
            started = false;
        } else if (lockFree.engineState == Running) {
            break;
        }
    }
    if (started) {
        receiverThread.setName("UDP_receiver_thread");
        platform::nameCallingThread("Matlab mex thread");
        return;
    }
    // Start failure: work on without a receiver thread.
    lockFree.engineState = NoReceiver;
    if (receiverThread.exists()) {
        while (receiverThread.waitFor(kThreadWaitStepMs) == platform::Thread::Wait::TimedOut) {
        }
        receiverThread.close();
    }
    platform::closeWakeSocket(wakeReceiver);
    platform::closeWakeSocket(wakeSender);
    wakeReceiver = wakeSender = invalidSocket;
    rx.watchSet.clear();
    rx.poller.destroy();
}

UdpEngine::~UdpEngine() {
    lingerForTails(invalidSocket);   // a program that sends and ends still delivers
    endSends();
    endWaits();   // no thread may still sleep in the engine
    if (receiverThread.exists()) {
        if (lockFree.engineState != Stopped) lockFree.engineState = Stopping;
        do {
            signalWake();
        } while (receiverThread.waitFor(kThreadWaitStepMs) == platform::Thread::Wait::TimedOut);
        receiverThread.close();
        engineMutex.destroy();
        lockFree.engineState = NoReceiver;
    }
    closeAll();
    for (SocketHandle s : shared.sendOnlySockets) platform::closeDiscarding(s);
    platform::closeWakeSocket(wakeReceiver);
    platform::closeWakeSocket(wakeSender);
    wakeReceiver = wakeSender = invalidSocket;
    platform::cleanup();
}

void UdpEngine::signalWake() { platform::sendWakeByte(wakeSender); }

void UdpEngine::countPartial(void* engine, SocketHandle s, PartialLedger::Event event) {
    SocketStats& stats = static_cast<UdpEngine*>(engine)->receiverStats(s);
    switch (event) {
        case PartialLedger::Event::Enter: stats.partialMessages.add(1); break;
        case PartialLedger::Event::Leave: stats.partialMessages.add(-1); break;
        case PartialLedger::Event::Evict: stats.messagesEvicted.add(); break;
    }
}

void UdpEngine::noteFreed(uint64_t bytes) {
    // The allocator keeps freed small blocks for reuse; after a large queue
    // of them is collected or dropped, that memory goes back to the system.
    // Page buffers are not counted: they went back when they were freed.
    constexpr uint64_t kTrimThreshold = uint64_t(16) << 20;
    if (lockFree.freedSinceTrim.fetch_add(bytes) + bytes < kTrimThreshold) return;
    lockFree.freedSinceTrim = 0;
    platform::returnFreeMemory();
}

void UdpEngine::watch(SocketHandle s) {
    // A socket the poller cannot take (the system's limit of watched
    // descriptors, or no memory) stays registered and closable, but unread.
    if (rx.watchSet.contains(s) || !rx.poller.add(s)) return;
    if (!rx.watchSet.add(s)) rx.poller.remove(s);
}

void UdpEngine::unwatch(SocketHandle s) {
    if (!rx.watchSet.contains(s)) return;
    rx.watchSet.remove(s);
    rx.poller.remove(s);
}

}  // namespace kuvo

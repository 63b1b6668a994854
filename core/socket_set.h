// A set of socket handles: the engine's watchSet and closeRequests. It has no
// size limit, so every socket the engine opens is watched and every close
// request is kept, however many sockets are open. Adding a present handle
// does nothing; lookups cost a binary search, so a receiver pass with
// hundreds of sockets and pending closes stays cheap.
#ifndef KUVO_SOCKET_SET_H
#define KUVO_SOCKET_SET_H

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace kuvo {

class SocketSet {
public:
    uint32_t size() const { return uint32_t(slots_.size()); }
    bool empty() const { return slots_.empty(); }
    const SocketHandle* begin() const { return slots_.data(); }
    const SocketHandle* end() const { return slots_.data() + slots_.size(); }

    bool contains(SocketHandle s) const { return std::binary_search(slots_.begin(), slots_.end(), s); }

    // False only when memory is short (the handle is then not in the set).
    bool add(SocketHandle s) {
        auto at = std::lower_bound(slots_.begin(), slots_.end(), s);
        if (at != slots_.end() && *at == s) return true;
        try {
            slots_.insert(at, s);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    void remove(SocketHandle s) {
        auto at = std::lower_bound(slots_.begin(), slots_.end(), s);
        if (at != slots_.end() && *at == s) slots_.erase(at);
    }
    void clear() { slots_.clear(); }

private:
    std::vector<SocketHandle> slots_;   // ascending
};

}  // namespace kuvo

#endif  // KUVO_SOCKET_SET_H

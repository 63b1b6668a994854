// Kuvo senders mark the ids of messages they can repair: the last 10 hex
// digits of the 32-digit id are the first 40 bits of MD5(kTagKey || the first
// 22 digits), written as upper-case hex. A receiver sends control only to a
// sender whose ids pass; another sender's id passes by chance with odds of
// 2^-40. The key is public: the tag tells Kuvo from other senders, it proves
// nothing about who sent a datagram.
#ifndef KUVO_RECOVERY_ID_TAG_H
#define KUVO_RECOVERY_ID_TAG_H

namespace kuvo::recovery {

constexpr int kIdDigits = 32;
constexpr int kTaggedDigits = 22;   // digits the tag covers
// A Kuvo sender's tagged id: its session (random per engine), then the
// message's serial as 8 hex digits, then the tag.
constexpr int kSessionDigits = 14;

// Rewrites the last 10 of the 32 hex digits at `id` with the tag of the first 22.
void tagId(char* id);

// True when the 32 characters at `id` carry a valid tag.
bool hasTag(const char* id);

}  // namespace kuvo::recovery

#endif  // KUVO_RECOVERY_ID_TAG_H

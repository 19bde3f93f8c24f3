// One UDP endpoint with an always-armed receive that hands each datagram to a notification routine.
#pragma once
#include <cstdint>

// Notification: byte count, sender address and sender port (both network order).
typedef void (*post_fn)(int16_t bytes, int32_t address, int16_t port);

const char *listenUDP(int16_t in_port, void *in_buffer, int16_t in_buffer_len, post_fn in_post);
int16_t sendUDP(int32_t dest_address, int16_t dest_port, const void *in_buffer,
                int16_t in_buffer_len);
void closeUDP();
int32_t getAddress(const char *name);
const char *add2str(int32_t address);
const char *lastErr();
int16_t post_readfrom(uint32_t usercb, int16_t error_code);

// Cancellable messages of the topology channel. A packet server whose ping
// record holds a cancel event sends its unconnected topology messages
// through one of ten process-wide slots: the communication server writes the
// reply into the slot's own areas, never into the caller's buffer, so the
// caller can be released at once when its owner sets the cancel event. A
// cancellation thread per message waits for that event; the ping record
// counts the packets sent, received, timed out and canceled.
//
// Lifetimes. A slot is taken by the send and freed only when both sides are
// done with it: the caller (its completion chain ran: replied, canceled or
// timed out) and the communication server (its completion arrived, or the
// message never went out). A reply reaches the caller's buffer only from the
// slot's post-receive, while the caller still waits, and never more than the
// slot's reply area holds. A completion that arrives for a slot the library
// stop released (or that was freed and taken again) finds another generation
// and is dropped.
//
// Everything here is guarded by the static-data lock; start creates it and
// stop deletes it (the lock itself lives as long as the process, so a late
// completion of the server never meets a deleted lock).
#pragma once
#include <cstddef>
#include <cstdint>

#include "comm/messaging/completion.h"
#include "platform/types.h"

class ZoltraCommPingData;
struct CLAParams;

constexpr HRESULT kQxECancelPressed = static_cast<HRESULT>(0x80042547);

namespace zc {

constexpr int kNavlinSlots = 10;
constexpr uint32_t kNavlinReplyArea = 512;
constexpr uint32_t kNavlinLengthArea = 2048;
// Completion statuses of this road.
constexpr uint32_t kStatusCanceled = 63;
constexpr uint32_t kStatusTimedOut = 18;

// The static-data lock's life (start and stop) and whether it exists now.
void navlin_static_lock_create();
void navlin_static_lock_delete();
bool navlin_static_lock_exists();

// True when the record's cancel-pressed word is set now or becomes set
// within five looks 10 ms apart (the first without waiting; the platform
// clock).
bool navlin_cancel_pressed(const ZoltraCommPingData* ping);
// Whether a message with this record goes the cancellable road (a record
// with a valid cancel event).
bool navlin_cancellable(const ZoltraCommPingData* ping);

// One unconnected message on the cancellable road (arguments checked by the
// channel): takes a slot (E_OUTOFMEMORY when all are in use), registers the
// slot's post-receive on the completion object and hands the message to the
// communication server addressed by `address` (kDtsaSize bytes). S_OK also
// when the server refuses it: the message then completes with the server's
// code and, unless the code is 138, the 4-byte reply service | 0x80, 0, 8, 0.
HRESULT navlin_cancellable_send(ZoltraCommPingData* ping, CLAParams* params, const uint8_t* address,
                                const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                QxASYNC* async);

// The record is going: no slot refers to it any more.
void navlin_detach_ping_data(ZoltraCommPingData* ping);
// Library stop: logs every slot still in use and releases it.
void navlin_exit_report();
// Slots in use now (tests and the exit report).
int navlin_slots_in_use();

}  // namespace zc

// Internals linking the class table (com.cpp) with cross-process serving
// (remote_server.cpp). Not for use outside platform/.
#pragma once

#include <string>

#include "platform/com/com.h"

namespace zq::detail {

// The class object registered for clsid that serves CLSCTX_LOCAL_SERVER, AddRef'd; null if none.
IUnknown* find_local_class_object(REFCLSID clsid);

// CoRegisterClassObject with CLSCTX_LOCAL_SERVER or CLSCTX_REMOTE_SERVER:
// starts serving the class on a socket for the calling thread.
HRESULT remote_class_registered(DWORD cookie, REFCLSID clsid);
// True when this process listens for the class (its own clients are then
// never sent to its own socket).
bool serving_class(REFCLSID clsid);
// CoRevokeClassObject: stops serving it (no-op for other cookies).
void remote_class_revoked(DWORD cookie);

// The socket folder (created 0700 when missing; refused when another user
// owns it or others may enter it). Empty with *hr set on failure.
std::string ipc_folder(HRESULT* hr);
// Socket path of a class: <folder>com-{CLSID}.sock
std::string class_socket_path(const std::string& folder, REFCLSID clsid);

}  // namespace zq::detail

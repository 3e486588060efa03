// A node's proxy on a host, made as the product makes it, and its archive:
// what the node tests ask of a daemon through the product's own client.
#pragma once

#include "monitor/api/qv_interfaces.h"
#include "platform/com/com.h"

// The node proxy on host (null when it cannot be made; its HRESULT in result).
inline com_ptr<IqvKNV> create_on(const char16_t* host, HRESULT* result = nullptr) {
    COSERVERINFO server{0, host, nullptr, 0};
    MULTI_QI qi{&IID_IqvKNV, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(CLSID_QvKNV, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi);
    if (result) *result = hr;
    com_ptr<IqvKNV> knv;
    knv.attach(static_cast<IqvKNV*>(qi.pItf));
    return knv;
}

// The archive of a node (null when it gives none).
inline com_ptr<IBwRegArchive> archive_of(IqvKNV* knv) {
    com_ptr<IUnknown> unk;
    if (!knv || knv->GetArchive(unk.put()) != S_OK) return {};
    return com_query<IBwRegArchive>(unk.get());
}

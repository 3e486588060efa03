// Class and interface identifiers of the runtime monitor's servers. They are
// settings of this installation: change them here and every client and server
// follows.
#pragma once

#include "platform/com/com.h"

#define QV_SETTING_CLSID_PROJECT "{7E4714AA-7F2C-4D6E-98A2-12C0669BFBC9}"
#define QV_SETTING_CLSID_KNV "{9666E027-3B6A-4283-AC50-F35E281574B3}"
#define QV_SETTING_IID_PROJECT "{A105C5FC-72DA-48E4-8F5F-D4CE6F9AE01E}"
#define QV_SETTING_IID_PROJECT_NODE "{1A228680-DCBB-42E5-A0EE-A8FCDE737E0D}"
#define QV_SETTING_IID_ATTR_DIRECTORY "{F008B840-BE45-46AA-AAE2-3F1734BB14FB}"
#define QV_SETTING_IID_KNV "{4234F985-223E-4719-BDAE-C71987FE5E70}"
#define QV_SETTING_IID_CH_BROWSER "{5C7A263C-B60E-4190-B705-DFB6C9C287AA}"
#define QV_SETTING_IID_REG_ARCHIVE "{2538A2AA-3BB1-414D-BB12-F049C0341919}"
#define QV_SETTING_IID_EVENT_MANAGER "{AE9039AB-28A9-4727-AC97-4F053A4BDA1F}"
#define QV_SETTING_IID_EVENT_LOG "{1205280F-771D-417A-89EE-6ECC12E7F1EE}"
#define QV_SETTING_IID_EVENT_CLIENT "{258D23BB-A43F-4D41-8ECD-5D46E2609C69}"
#define QV_SETTING_CLSID_CHANNEL_SELECT "{3B9E61D2-5C47-4F0A-9E1B-7A2D64C8F015}"
#define QV_SETTING_IID_CHANNEL_SELECT "{C4D0A7E5-81F3-4B6C-A2D9-0E5B37F9164A}"

// The project reader (in-process) and the node service of one runtime node.
inline constexpr CLSID CLSID_QvProject = guid_literal(QV_SETTING_CLSID_PROJECT);
inline constexpr CLSID CLSID_QvKNV = guid_literal(QV_SETTING_CLSID_KNV);

inline constexpr IID IID_IqvProject = guid_literal(QV_SETTING_IID_PROJECT);
inline constexpr IID IID_IqvProjectNode = guid_literal(QV_SETTING_IID_PROJECT_NODE);
inline constexpr IID IID_IqvAttrDirectory = guid_literal(QV_SETTING_IID_ATTR_DIRECTORY);
inline constexpr IID IID_IqvKNV = guid_literal(QV_SETTING_IID_KNV);
inline constexpr IID IID_IqvChBrowser = guid_literal(QV_SETTING_IID_CH_BROWSER);
inline constexpr IID IID_IBwRegArchive = guid_literal(QV_SETTING_IID_REG_ARCHIVE);
inline constexpr IID IID_IqvEventManager = guid_literal(QV_SETTING_IID_EVENT_MANAGER);
inline constexpr IID IID_IqvEventLog = guid_literal(QV_SETTING_IID_EVENT_LOG);
inline constexpr IID IID_IqvEventClient = guid_literal(QV_SETTING_IID_EVENT_CLIENT);

// The channel-selection dialog (in-process, on the user interface's thread).
inline constexpr CLSID CLSID_QvChannelSelect = guid_literal(QV_SETTING_CLSID_CHANNEL_SELECT);
inline constexpr IID IID_IChannelSelectDialog = guid_literal(QV_SETTING_IID_CHANNEL_SELECT);

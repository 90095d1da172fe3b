// What the scripted test plug-ins share: the descriptor text and the copy of
// a function table into the host's buffer. Each plug-in is built with
// PLUGIN_TYPE set to its type word.
#pragma once

#include <cstring>

#include "plugin_api/plugin_api.h"

#define SCRIPTED_STR2(x) #x
#define SCRIPTED_STR(x) SCRIPTED_STR2(x)
#define PLUGIN_NAME SCRIPTED_STR(PLUGIN_TYPE)

// The descriptor of a scripted plug-in of `category`.
#define SCRIPTED_PLUGIN_INFO(category)                                                             \
    "{\"category\":\"" category "\",\"type\":\"" PLUGIN_NAME "\",\"name\":\"Scripted " PLUGIN_NAME \
    "\",\"plugin_version\":\"0.1\",\"api_major\":1,\"api_minor\":2,\"min_host_minor\":0}"

// Copies `table` into the host's `api` as far as the host's struct_size
// reaches, then reports the table's own size.
template <class Api>
PluginStatus CopyScriptedTable(const Api& table, Api* api)
{
    if (api == nullptr || api->struct_size < sizeof(PluginApiHeader)) {
        return PluginStatus::InvalidArgument;
    }
    const size_t n = api->struct_size < sizeof table ? api->struct_size : sizeof table;
    std::memcpy(api, &table, n);
    api->struct_size = sizeof table;
    return PluginStatus::Ok;
}

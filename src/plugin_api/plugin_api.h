/* Orvanta plug-in interface 1.2: every kind's table in one include. */
#ifndef ORVANTA_PLUGIN_API_H
#define ORVANTA_PLUGIN_API_H

#include "cam_plugin_api_v1.h"
#include "cls_plugin_api_v1.h"
#include "det_plugin_api_v1.h"
#include "plugin_api_v1.h"
#include "sfsolve_plugin_api_v1.h"
#include "vexp_plugin_api_v1.h"
#include "vreader_plugin_api_v1.h"

#endif /* ORVANTA_PLUGIN_API_H */

/*
 * Walks plug-in option texts and configuration members to gather secret strings into one flat
 * list, in the order found: the web token, the station-wide plug-in options, then for each camera
 * its device and its options. Results are only appended and repeats are kept, so a caller must not
 * rely on unique entries.
 */
#include "config/ConfigSecrets.h"

#include <nlohmann/json.hpp>

#include "base/UrlRedaction.h"
#include "plugin_host/StrictJson.h"

namespace ov {
namespace {

using nlohmann::json;

void AppendAll(std::vector<std::string> more, std::vector<std::string>& to)
{
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The secrets of one option value, `secret` when its key names a credential.
void CollectOptionSecrets(const json& value, bool secret, std::vector<std::string>& out)
{
    if (value.is_object()) {
        for (const auto& item : value.items())
            CollectOptionSecrets(item.value(), IsSecretName(item.key()), out);
    } else if (value.is_array()) {
        // Elements have no key of their own, so they take the flag of their array: a secret key
        // holding ["a", "b"] adds both texts.
        for (const json& element : value)
            CollectOptionSecrets(element, secret, out);
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (secret)
            out.push_back(text);
        // Runs for secret texts too, so a URL under a secret key is added whole, followed by
        // whatever SourceSecretValues finds inside it.
        AppendAll(SourceSecretValues(text), out);
    }
}

}  // namespace

std::vector<std::string> OptionTextSecrets(std::string_view text)
{
    std::vector<std::string> out;
    const json doc = ParseStrictJson(text);
    if (!doc.is_discarded())
        CollectOptionSecrets(doc, false, out);
    return out;
}

std::vector<std::string> ConfigSecrets(const Config& config)
{
    std::vector<std::string> out;
    if (!config.webtoken.empty())
        out.push_back(config.webtoken);
    for (const std::string* text :
         {&config.classifier_options, &config.video_reader_options, &config.skyfit_solver_options})
        AppendAll(OptionTextSecrets(*text), out);
    for (const CamCfg& camera : config.cameras) {
        AppendAll(SourceSecretValues(camera.device), out);
        for (const std::string* text :
             {&camera.camera_plugin_options, &camera.detector_options, &camera.video_exporter_options})
            AppendAll(OptionTextSecrets(*text), out);
    }
    return out;
}

}  // namespace ov

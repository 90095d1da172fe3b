#include "base/ProcessOwner.h"

#include <gtest/gtest.h>

#include <string>

namespace ov {
namespace {

// The owner text with its process part replaced by `process`.
std::string WithProcess(const std::string& process)
{
    const std::string owner = CurrentOwner();
    return process + owner.substr(owner.find(' '));
}

// `owner` with the value of `key` replaced by `value`.
std::string With(const std::string& key, const std::string& value)
{
    std::string owner = CurrentOwner();
    const std::string tag = " " + key + "=";
    const auto begin = owner.find(tag) + tag.size();
    const auto end = key == "host" ? std::string::npos : owner.find(' ', begin);
    return owner.replace(begin, end == std::string::npos ? std::string::npos : end - begin, value);
}

TEST(ProcessOwnerTest, OwnersAreJudgedOnlyWhereTheirProcessIdsMeanSomething)
{
    const std::string self = CurrentOwner();
    const std::string process = self.substr(0, self.find(' '));
    const std::string pid = process.substr(0, process.find(':'));
    const struct {
        const char* name;
        std::string owner;
        OwnerState state;
    } cases[] = {
        {"this process", self, OwnerState::Running},
        {"a process id that does not run", WithProcess("999999999:1"), OwnerState::Gone},
        {"this process id, started at another time", WithProcess(pid + ":1"), OwnerState::Gone},
        {"an earlier boot of this host", With("boot", "0123-earlier-boot"), OwnerState::Gone},
        {"another PID namespace", With("pidns", "pid:[1]"), OwnerState::Unknown},
        {"another host", With("host", "elsewhere"), OwnerState::Unknown},
        {"the older form, running", process, OwnerState::Running},
        {"the older form, gone", "999999999:1", OwnerState::Gone},
        {"not an owner", "nobody", OwnerState::Unknown},
        {"no start time", pid + ":", OwnerState::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(JudgeOwner(c.owner, &why), c.state) << c.owner;
        EXPECT_EQ(why.empty(), c.state != OwnerState::Unknown) << why;
    }
}

TEST(ProcessOwnerTest, TheOwnerNamesBootNamespaceAndHost)
{
    const std::string owner = CurrentOwner();
    EXPECT_NE(owner.find(" boot="), std::string::npos) << owner;
    EXPECT_NE(owner.find(" pidns=pid:["), std::string::npos) << owner;
    EXPECT_NE(owner.find(" host="), std::string::npos) << owner;
}

}  // namespace
}  // namespace ov

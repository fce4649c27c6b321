#include "support/DialogPerson.h"

#include "support/BuildLocations.h"

#include <nlohmann/json.hpp>

namespace orvo::test
{
namespace
{

constexpr const char* agentName = "OrvoTokenManager";
// What the agent's dialogs say in English: the note of their deaf first moments, the PIN
// dialog's request for the whole PIN after dropped keys, and its refusal of a PIN.
constexpr const char* quietNote = "Keys and clicks are taken in a moment";
constexpr const char* askedAgain = "Type the whole PIN again";
constexpr const char* refused = "Wrong PIN";
// The PIN dialog held, by the end of both its sentences (typing meant for another window reached
// it, or went on elsewhere as it opened), and the button of the step it asks for.
constexpr const char* held = "“Type the PIN now” to type your PIN";
constexpr const char* typeNow = "Type the PIN now";

} // namespace

DialogPerson::DialogPerson(const XvfbDisplay& display, const AccessibilityBus& bus)
    : environment_(bus.environment())
{
    const Environment shown = display.environment();
    environment_.insert(environment_.end(), shown.begin(), shown.end());
}

DialogPerson::Outcome DialogPerson::typePIN(const std::string& pin, std::optional<double> secondsAfterMap) const
{
    std::vector<std::string> arguments { "pin", "--title", "PIN Verification", "--pin", pin, "--asked", askedAgain,
        "--refused", refused, "--held", held, "--step", typeNow };
    if (secondsAfterMap)
        arguments.insert(arguments.end(), { "--when", std::to_string(*secondsAfterMap) });
    else
        arguments.emplace_back("--click");
    return run(arguments);
}

DialogPerson::Outcome DialogPerson::typePINSaying(const std::string& pin, const std::filesystem::path& atReturn) const
{
    return run({ "pin", "--title", "PIN Verification", "--pin", pin, "--asked", askedAgain, "--refused", refused,
        "--held", held, "--step", typeNow, "--click", "--at-return", atReturn.string() });
}

DialogPerson::Outcome DialogPerson::slipAndTypePIN(const std::string& pin, double secondsAfterMap) const
{
    return run({ "pin", "--title", "PIN Verification", "--pin", pin, "--asked", askedAgain, "--refused", refused,
        "--held", held, "--step", typeNow, "--when", std::to_string(secondsAfterMap), "--slip" });
}

DialogPerson::Outcome DialogPerson::chatThenTypePIN(
    const std::string& pin, double secondsAfterMap, const std::filesystem::path& started, bool paused) const
{
    std::vector<std::string> arguments { "chat", "--title", "PIN Verification", "--pin", pin, "--asked", askedAgain,
        "--refused", refused, "--held", held, "--step", typeNow, "--after", std::to_string(secondsAfterMap),
        "--started", started.string() };
    if (paused)
        arguments.emplace_back("--paused");
    return run(arguments);
}

DialogPerson::Outcome DialogPerson::pressKey(const std::string& title, const std::string& key) const
{
    return run({ "press", "--title", title, "--key", key, "--click" });
}

DialogPerson::Outcome DialogPerson::pressButton(const std::string& title, const std::string& button) const
{
    return run({ "press", "--title", title, "--button", button, "--click" });
}

DialogPerson::Outcome DialogPerson::run(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv { "/usr/bin/python3", ORVO_DIALOG_PERSON };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), { "--app", agentName, "--quiet", quietNote });
    // Longer than the person's own deadlines: the map, the dialog's first moments, the answer.
    const ProcessResult result
        = runProcess(argv, ProcessOptions { .env = environment_, .timeout = std::chrono::seconds(150) });
    Outcome outcome;
    outcome.output = result.out + result.err;
    const auto said = nlohmann::json::parse(result.out, nullptr, false);
    if (!said.is_object()) {
        outcome.end = result.timedOut ? "the person did not end" : "the person said nothing readable";
        return outcome;
    }
    outcome.end = said.value("end", "");
    outcome.gone = result.exitCode == 0 && outcome.end == "gone";
    outcome.asked = said.value("asked", 0);
    outcome.typedAfter = said.value("typedAfter", -1.0);
    outcome.chatFocus = said.value("chatFocus", false);
    return outcome;
}

} // namespace orvo::test

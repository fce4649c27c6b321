#include "server/ws/OrvoSignPlan.h"

#include "core/Conversions.h"
#include "core/HugePages.h"
#include "server/ws/WebSocketErrors.h"
#include "signing/CMSBuilder.h"

namespace orvo
{

std::variant<SignPayload, OrvoRefusal> signPayloadOf(const OrvoRequest& request)
{
    SignPayload payload;
    std::vector<std::string_view> texts;
    if (isGiven(request.obj)) {
        texts.push_back(*request.obj);
    } else if (request.objArray && !request.objArray->empty()) {
        payload.isList = true;
        texts.assign(request.objArray->begin(), request.objArray->end());
    } else {
        return OrvoRefusal { commandErrorCode(WebSocketFailure::noDataToSign),
            webSocketErrorText(WebSocketFailure::noDataToSign) };
    }
    // Each text is read into a buffer of its size, in a list of the right length from the start.
    payload.items.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!isSet(request.cms)) {
            Bytes& item = payload.items.emplace_back();
            // With room for the CMS that may be built around it.
            item.reserve(CMSBuilder::capacityForContent(texts[i].size()));
            preferHugePages(item.data(), item.capacity());
            // As bytes of the same type: one memmove, not a loop converting each character.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(texts[i].data());
            item.assign(bytes, bytes + texts[i].size());
            continue;
        }
        std::optional<Bytes> decoded = strictBase64Data(texts[i]);
        if (!decoded) {
            const std::string entry = payload.isList ? " (objArray entry " + std::to_string(i + 1) + ")" : "";
            return OrvoRefusal { commandErrorCode(WebSocketFailure::notBase64),
                webSocketErrorText(WebSocketFailure::notBase64, { entry }) };
        }
        payload.items.push_back(std::move(*decoded));
    }
    return payload;
}

} // namespace orvo

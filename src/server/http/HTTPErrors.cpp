#include "server/http/HTTPErrors.h"

#include <stdexcept>

namespace orvo
{

std::string httpErrorText(HTTPFailure failure, std::initializer_list<std::string_view> details)
{
    return errorRowText(httpError(failure).text, details);
}

std::int64_t cryptoErrorCode(HTTPFailure failure)
{
    // Rows whose code the handler gives (a bank's status, a check's code) have no number here.
    if (const auto number = errorRowNumber(httpError(failure).code))
        return *number;
    throw std::logic_error("no fixed /crypto code for this failure");
}

HTTPResponse apiFailure(HTTPFailure failure, std::initializer_list<std::string_view> details)
{
    const HTTPErrorRow& row = httpError(failure);
    return { row.status, APIError { std::string(row.code), httpErrorText(failure, details) }.toJSON() };
}

} // namespace orvo

/*
 * Joins the non-empty named fields of a subject into one distinguished-name line, walking
 * certificateSubjectFields in order through their member pointers.
 */
#include "virtual/CertificateSubject.h"

namespace orvo
{

std::string CertificateSubject::distinguishedName() const
{
    std::string line;
    for (const CertificateSubjectField& field : certificateSubjectFields) {
        const std::optional<std::string>& value = this->*field.member;
        if (!value || value->empty())
            continue;
        if (!line.empty())
            line += ", ";
        line += field.prefix;
        line += *value;
    }
    return line;
}

} // namespace orvo

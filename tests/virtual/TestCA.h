// A certificate authority for the tests and benchmarks that issues certificates for PKCS#10
// requests whatever their key algorithm.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvo::test
{

// An RSA certificate authority made at start-up. It copies the public key of a PKCS#10 request
// (whatever its algorithm) into a certificate it signs.
class TestCA
{
public:
    TestCA();
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    // A certificate for the request's subject and key; the serial is given as hexadecimal digits.
    std::vector<std::uint8_t> issue(const std::vector<std::uint8_t>& requestDER, const std::string& serialHex) const;
    // The same, with the public key of `keyRequestDER` in place of the request's own.
    std::vector<std::uint8_t> issue(const std::vector<std::uint8_t>& requestDER,
        const std::vector<std::uint8_t>& keyRequestDER, const std::string& serialHex) const;
    std::vector<std::uint8_t> certificateDER() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace orvo::test

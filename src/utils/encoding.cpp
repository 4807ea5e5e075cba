/*
 * Turns bytes into text forms: Base64 both ways, lower-case hex, SHA-256 digests and random UUIDs.
 * The one-shot hash runs through the incremental class, whose OpenSSL context lives as long as the
 * object, and both end in the shared hex routine. Updates must all come before the digest is
 * taken, because finishing it ends the context and nothing here starts it again.
 */
#include "utils/encoding.h"

#include <openssl/evp.h>

#include <algorithm>

#include <uuid/uuid.h>

namespace papyrel::utils {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // The encoder takes an int length: encode in slices of whole 3-byte groups well below its range.
  constexpr std::size_t kSlice = std::size_t{3} << 28;
  std::size_t in = 0, written = 0;
  while (in < bytes.size()) {
    const std::size_t take = std::min(kSlice, bytes.size() - in);
    // Also writes a NUL after its output, not counted in n: the next slice overwrites it, and the
    // last one falls on the string's own terminator.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                  reinterpret_cast<const unsigned char*>(bytes.data() + in), static_cast<int>(take));
    written += static_cast<std::size_t>(n);
    in += take;
  }
  out.resize(written);
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  static const std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t data_len = text.find('=');
  if (data_len == std::string_view::npos) data_len = text.size();
  std::string out;
  out.reserve(data_len * 3 / 4);
  // Only the low `bits` bits are still pending; older ones shift out of the top harmlessly. For
  // "TQ==", 19 and 16 give 1232 with 12 bits, so 1232 >> 4 yields 77 ("M") and 4 bits remain,
  // which must be zero.
  unsigned buffer = 0;
  int bits = 0;
  std::size_t last_value = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto pos = kAlphabet.find(text[i]);
    if (pos == std::string_view::npos)
      return Errf("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(text[i])), i);
    last_value = pos;
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Once padding starts only "=" may follow, so two padded texts joined together are refused.
  for (std::size_t i = data_len; i < text.size(); ++i)
    if (text[i] != '=') return Errf("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(text[i])), i);
  // A lone leftover symbol carries 6 bits, too few for a byte, whatever the padding.
  if (data_len % 4 == 1) return Err("Invalid input length.");
  // Padded to a whole quantum with exactly the "=" it needs.
  if (text.size() % 4 != 0 || text.size() - data_len != (4 - data_len % 4) % 4) return Err("Invalid padding");
  // The bits of the last symbol that fall beyond the data must be zero (one encoding per input).
  if (bits > 0 && (last_value & ((1u << bits) - 1)) != 0)
    return Errf("Invalid last symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(text[data_len - 1])),
                data_len - 1);
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up cannot give a negative index.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return to_hex(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);  // version 4, from the system's random source
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace papyrel::utils

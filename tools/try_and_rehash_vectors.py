#!/usr/bin/env python3
"""Known answers for the commutative cipher's try-and-rehash hashing (hash types 0, 1 and 2).

Independent of the C++ code: plain integers and hashlib only. For each message it prints the
compressed encoding of the point that the random oracle over SHA-256, SHA-384 or SHA-512 and the
try-and-rehash step give on P-256 (and P-384 for SHA-256). The values pinned in
privacy/blinders/ec_commutative_cipher_test.cc were made with this script:

    python3 tools/try_and_rehash_vectors.py

Random oracle (x, max, L-bit hash H): bits = bitlen(max) + L, k = ceil(bits / L); r is the
concatenation of H(i || x) for i = 1..k (i as its minimal big-endian bytes); the result is
(r >> (k*L - bits)) mod max. Try-and-rehash: x = oracle(m, p); while x^3 + a x + b is not a
non-zero square mod p, x = oracle(minimal big-endian bytes of x, p); y is the even square root.
"""
import hashlib

CURVES = {
    "P-256": dict(
        p=0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF,
        a=-3,
        b=0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B,
        size=32),
    "P-384": dict(
        p=2**384 - 2**128 - 2**96 + 2**32 - 1,
        a=-3,
        b=int("B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D"
              "2A85C8EDD3EC2AEF", 16),
        size=48),
}
HASHES = {0: (hashlib.sha256, 256), 1: (hashlib.sha384, 384), 2: (hashlib.sha512, 512)}


def minimal_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def random_oracle(x, maximum, hash_type):
    h, length = HASHES[hash_type]
    bits = maximum.bit_length() + length
    k = -(-bits // length)
    r = 0
    for i in range(1, k + 1):
        r = (r << length) + int.from_bytes(h(minimal_bytes(i) + x).digest(), "big")
    return (r >> (k * length - bits)) % maximum


def sqrt_mod(s, p):
    assert p % 4 == 3  # true of P-256 and P-384
    y = pow(s, (p + 1) // 4, p)
    return y if y * y % p == s else None


def hash_to_curve(m, curve, hash_type):
    p, a, b = curve["p"], curve["a"], curve["b"]
    x = random_oracle(m, p, hash_type)
    while True:
        x %= p
        s = (x * x * x + a * x + b) % p
        if s != 0 and pow(s, (p - 1) // 2, p) == 1:
            y = sqrt_mod(s, p)
            if y % 2:
                y = p - y
            return x, y
        x = random_oracle(minimal_bytes(x), p, hash_type)


def compressed(point, size):
    x, y = point
    return bytes([2 + (y & 1)]) + x.to_bytes(size, "big")


if __name__ == "__main__":
    for curve_name, hash_types in (("P-256", (0, 1, 2)), ("P-384", (0,))):
        curve = CURVES[curve_name]
        for hash_type in hash_types:
            for m in (b"", b"abc", b"user@example.com"):
                point = hash_to_curve(m, curve, hash_type)
                print(curve_name, hash_type, repr(m.decode()),
                      compressed(point, curve["size"]).hex())

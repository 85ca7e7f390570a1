#!/usr/bin/python3
# A token issuer that shares no code with the service: Python's cryptography for keys and verification, plain
# integers for the raw RSA private operation on blinded messages.
#   independent_issuer.py keygen KEY            -> prints the public key (DER SubjectPublicKeyInfo, RSASSA-PSS, base64)
#   independent_issuer.py sign KEY REQUEST      -> prints {"blind_signatures": [...]} for {"blinded_messages": [...]}
#   independent_issuer.py verify KEY TOKENS     -> checks every token (one per line); prints "ok N"
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def spki_pss(pub):
    pkcs1 = pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    algorithm = bytes.fromhex("300b06092a864886f70d01010a")  # SEQUENCE { id-RSASSA-PSS }
    bits = b"\x03" + der_len(len(pkcs1) + 1) + b"\x00" + pkcs1
    return b"\x30" + der_len(len(algorithm) + len(bits)) + algorithm + bits


def load(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def main():
    cmd, key_path = sys.argv[1], sys.argv[2]
    if cmd == "keygen":
        key = rsa.generate_private_key(public_exponent=65537, key_size=int(sys.argv[3]) if len(sys.argv) > 3 else 2048)
        with open(key_path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        print(base64.b64encode(spki_pss(key.public_key())).decode())
        return
    key = load(key_path)
    nums = key.private_numbers()
    n, e, d = nums.public_numbers.n, nums.public_numbers.e, nums.d
    k = (n.bit_length() + 7) // 8
    if cmd == "sign":
        with open(sys.argv[3]) as f:
            request = json.load(f)
        out = []
        for b in request["blinded_messages"]:
            m = int.from_bytes(base64.b64decode(b, validate=True), "big")
            assert m < n
            s = pow(m, d, n)
            assert pow(s, e, n) == m
            out.append(base64.b64encode(s.to_bytes(k, "big")).decode())
        print(json.dumps({"blind_signatures": out}))
        return
    if cmd == "verify":
        count = 0
        pub = key.public_key()
        with open(sys.argv[3]) as f:
            for line in f:
                line = line.strip()
                token = json.loads(base64.urlsafe_b64decode(line + "=" * (-len(line) % 4)))
                assert list(token) == ["class", "key_id", "nonce", "msg_randomizer", "signature"], list(token)
                class_byte = {"standard": 1, "dedicated_ip": 2}[token["class"]]
                nonce = base64.b64decode(token["nonce"], validate=True)
                assert len(nonce) == 32
                msg = b"teskal/token/v1\x00" + bytes([class_byte]) + token["key_id"].encode() + b"\x00" + nonce
                randomizer = base64.b64decode(token["msg_randomizer"], validate=True)
                pub.verify(base64.b64decode(token["signature"], validate=True), randomizer + msg,
                           padding.PSS(mgf=padding.MGF1(hashes.SHA384()), salt_length=48), hashes.SHA384())
                count += 1
        print("ok", count)
        return
    sys.exit("unknown command " + cmd)


main()

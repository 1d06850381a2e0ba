#!/usr/bin/python3
"""Independent SigV4 reference values for the signing unit test
(tests/readdata/net/aws_test.cpp): a ranged GET at a fixed time, with and
without a session token. Range and Content-Length are not signed."""
import hashlib
import hmac


def authorization(token):
    key_id, secret = "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
    amz_date, date, region = "20130524T000000Z", "20130524", "us-east-1"
    host, path = "examplebucket.s3.amazonaws.com", "/test.txt"
    payload = hashlib.sha256(b"").hexdigest()
    headers = {"host": host, "x-amz-content-sha256": payload, "x-amz-date": amz_date}
    if token:
        headers["x-amz-security-token"] = token
    names = sorted(headers)
    canon = "\n".join(["GET", path, ""] + ["%s:%s" % (n, headers[n]) for n in names] +
                      ["", ";".join(names), payload])
    scope = "%s/%s/s3/aws4_request" % (date, region)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canon.encode()).hexdigest()])
    k = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    return "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        key_id, scope, ";".join(names), sig)


if __name__ == "__main__":
    print(authorization(""))
    print(authorization("FQoGZXIvYXdzEXAMPLETOKEN+/="))

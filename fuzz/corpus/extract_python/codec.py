"""A small module exercising the Python extraction."""
import json
import xml.etree.ElementTree as ET
from os import path as osp
from .helpers import load, save as store

LIMIT = 10


@decorate(1)
def top(a: int, b=LIMIT) -> str:
    def inner(x):
        return helper(x)

    class Local:
        def m(self):
            pass

    return json.dumps(inner(a)) + load(b) + store()


class Codec(Base):
    """Encodes."""

    class Options:
        def get(self, key):
            return self.find(key)

        def find(self, key):
            return key

    @staticmethod
    def make(cfg: Options):
        return Codec.parse(cfg)

    async def encode(self, value):
        self.reset()
        return ET.tostring(osp.join(value), other.thing())

    def reset(self):
        import re
        return re.compile(top())


def helper(x):
    return helper(x - 1)

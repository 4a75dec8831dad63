"""Hostile payload values shared by the converter and road tests: an object whose
float conversion returns (or raises) what it is given, and a sequence whose length
lies or fails."""
import collections.abc


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Lying(collections.abc.Sequence):
    """A sequence whose __len__ returns (or raises) whatever it is given."""

    def __init__(self, items, length):
        self._items = list(items)
        self._length = length

    def __len__(self):
        if isinstance(self._length, BaseException):
            raise self._length
        return self._length

    def __getitem__(self, i):
        return self._items[i]

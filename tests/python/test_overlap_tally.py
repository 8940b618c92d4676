"""OverlapTally: four signed 32-bit counters filled from an overlap comparison."""

import copy
import pickle
import subprocess
import sys

import pytest

from quillmarpython.OverlapTally import OverlapTally
from conftest import hap

COUNTERS = ["matching", "nonMatching", "nonMissing", "total"]


def test_new_tally_reads_zero_everywhere():
    tally = OverlapTally()
    assert [getattr(tally, name) for name in COUNTERS] == [0, 0, 0, 0]


@pytest.mark.parametrize(
    "first, second, expected",
    [
        # 10 shared loci: 2 missing in the first, 3 equal, 5 different.
        (
            hap(9, 9, 0, 0, 0, 0, 0, 0, 0, 0),
            hap(0, 0, 0, 0, 0, 1, 1, 1, 1, 1),
            dict(matching=3, nonMatching=5, nonMissing=8, total=10),
        ),
        # Global loci 2..4 against 0..3: only 2 and 3 are shared.
        (hap(1, 0, 9, startPosition=2), hap(0, 0, 1, 1), dict(matching=1, nonMatching=1, nonMissing=2, total=2)),
        # Ranges that do not meet.
        (hap(1, 1, startPosition=5), hap(1, 1), dict(matching=0, nonMatching=0, nonMissing=0, total=0)),
    ],
    ids=["whole", "partial-overlap", "disjoint"],
)
def test_compare_on_overlap_fills_each_counter_by_name(first, second, expected):
    tally = first.compareOnOverlap(second)
    assert isinstance(tally, OverlapTally)
    assert {name: getattr(tally, name) for name in COUNTERS} == expected


@pytest.mark.parametrize("name", COUNTERS)
@pytest.mark.parametrize("value", [2147483647, -2147483648, 0])
def test_counter_holds_the_whole_int32_range(name, value):
    tally = OverlapTally()
    setattr(tally, name, value)
    assert getattr(tally, name) == value


@pytest.mark.parametrize("name", COUNTERS)
@pytest.mark.parametrize(
    "value, error",
    [
        (2147483648, OverflowError),
        (-2147483649, OverflowError),
        (2**70, OverflowError),
        ("5", TypeError),
        (None, TypeError),
        ([1], TypeError),
    ],
)
def test_bad_assignment_raises_and_keeps_the_old_value(name, value, error):
    tally = OverlapTally()
    setattr(tally, name, 42)
    with pytest.raises(error):
        setattr(tally, name, value)
    assert getattr(tally, name) == 42


def test_objects_with_int_conversion_are_accepted():
    class Seven:
        def __int__(self):
            return 7

    tally = OverlapTally()
    tally.total = Seven()
    tally.matching = True
    assert (tally.total, tally.matching) == (7, 1)


@pytest.mark.parametrize("name", COUNTERS)
def test_deleting_a_counter_raises_not_implemented(name):
    tally = OverlapTally()
    tally.total = 3
    with pytest.raises(NotImplementedError, match=r"^__del__$"):
        delattr(tally, name)
    assert tally.total == 3


@pytest.mark.parametrize("attempt", [pickle.dumps, copy.copy, lambda t: t.__setstate__((1, 2, 3, 4))])
def test_pickling_is_refused(attempt):
    with pytest.raises(TypeError):
        attempt(OverlapTally())


def test_subclass_and_no_extra_attributes():
    class Tally(OverlapTally):
        pass

    tally = Tally()
    tally.nonMissing = 4
    assert tally.nonMissing == 4
    with pytest.raises(AttributeError):
        OverlapTally().extra = 1


def test_type_publishes_its_c_level_table_as_a_capsule():
    assert type(OverlapTally.__dict__["_capi"]).__name__ == "PyCapsule"
    assert OverlapTally.__module__ == "quillmarpython.OverlapTally"


def test_module_stands_alone():
    # Importing OverlapTally must not pull in the core modules.
    script = (
        "import sys, quillmarpython.OverlapTally as m; "
        "loaded = [n for n in ('herdbook', 'allelic', 'phased', 'phasebank') if 'quillmarpython.' + n in sys.modules]; "
        "print(loaded, m.OverlapTally().total)"
    )
    result = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[] 0"

"""The settings as --help lists them, against the README's table and
docs/settings.md: the three name the same settings with the same values, so
that a setting or a value added to the program cannot go undocumented, nor
one documented that the program does not take."""
import re

import pytest

from conftest import REPO

# A line of the usage that names a setting: `  VELGRIN_NAME=a|b|FORM  text`.
HELP_LINE = re.compile(r"^  (VELGRIN_[A-Z]+)=(\S+)", re.M)
# A row of the README's settings table: | `VELGRIN_NAME` | values | text |
README_ROW = re.compile(r"^\| `(VELGRIN_[A-Z]+)` \| ([^|]*) \|", re.M)
# A section of docs/settings.md: its heading, then a line of its values.
PAGE_SECTION = re.compile(r"^## (VELGRIN_[A-Z]+)\n\nValues: (.*)$", re.M)


def backticked(text):
    return re.findall(r"`([^`]+)`", text)


def from_help(usage):
    return {name: values.split("|") for name, values in HELP_LINE.findall(usage)}


def from_readme():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    table = text[text.index("\n## Settings\n"):]
    table = table[:table.index("\n## ", 1)]
    return {name: backticked(values) for name, values in README_ROW.findall(table)}


def from_settings_page():
    text = (REPO / "docs" / "settings.md").read_text(encoding="utf-8")
    return {name: backticked(values) for name, values in PAGE_SECTION.findall(text)}


@pytest.fixture(scope="module")
def usage(tmp_path_factory):
    from conftest import Workplace
    run = Workplace(tmp_path_factory.mktemp("help")).run("--help")
    assert run.returncode == 0 and run.error[:2] == ("SystemExit", "0"), run.stderr
    return run.stdout


@pytest.mark.parametrize("read", [
    pytest.param(from_readme, id="readme-table"),
    pytest.param(from_settings_page, id="settings-page"),
])
def test_every_setting_of_the_docs_is_in_help_with_the_same_values(usage, read):
    listed = from_help(usage)
    documented = read()
    # The usage lists every setting the program reads, twelve today.
    assert len(listed) >= 12, usage
    assert sorted(documented) == sorted(listed)
    for name, values in listed.items():
        assert sorted(documented[name]) == sorted(values), name

import os, subprocess

def test_binary_exists():
    assert os.access(os.environ["VLRELAY_BIN"], os.X_OK)

"""A small bond-pricing model built on vorn, used by examples/demo.py."""

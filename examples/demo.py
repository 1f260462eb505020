"""A short tour of zembra on generated data."""
import numpy as np

import zembra


def main():
    rng = np.random.default_rng(7)
    print("functions available:", len(zembra.__all__))
    print("sum_as_string(3, 4) =", zembra.sum_as_string(3, 4))

    x = rng.normal(size=(500, 3))
    y = 1.0 + x @ np.array([0.5, -2.0, 3.0]) + rng.normal(scale=0.1, size=500)
    print("ols coefficients + R2:", np.round(zembra.ols(x, y), 4))
    x[10, 1] = np.nan
    res = zembra.ols_residuals(x, y)
    print("ols_residuals: NaN rows =", int(np.isnan(res).sum()), "std =", round(float(np.nanstd(res)), 4))

    s = rng.integers(0, 10, size=12).astype(float).tolist()
    print("series:", s)
    print("max_range_loop:", zembra.max_range_loop(s))
    print("min_range_loop:", zembra.min_range_loop(s, allow_equal=False))


if __name__ == "__main__":
    main()

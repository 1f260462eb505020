"""Plain-Python float64 versions of the copula routines, written from their definitions with the
same operation order, so the native values can be compared bit for bit."""
import math

INF = math.inf
NAN = math.nan


def clamp(v, lo, hi):
    if v < lo:
        v = lo
    if v > hi:
        v = hi
    return v


def normal_quantile(p):
    a = (-39.69683028665376, 220.9460984245205, -275.9285104469687, 138.357751867269,
         -30.66479806614716, 2.506628277459239)
    b = (-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972,
         -13.28068155288572, 1.0)
    c = (-7.784894002430293e-3, -0.3223964580411365, -2.400758277161838, -2.549732539343734,
         4.374664141464968, 2.938163982698783)
    d = (7.784695709041462e-3, 0.3224671290700398, 2.445134137142996, 3.754408661907416, 1.0)

    def horner(coef, x):
        acc = coef[0]
        for k in coef[1:]:
            acc = acc * x + k
        return acc

    if p <= 0:
        return -INF
    if p >= 1:
        return INF
    if p < 0.02425:
        q = math.sqrt(-2.0 * math.log(p))
        return horner(c, q) / horner(d, q)
    if p <= 0.97575:
        q = p - 0.5
        r = q * q
        return q * horner(a, r) / horner(b, r)
    if p > 0.97575:
        q = math.sqrt(-2.0 * math.log(1.0 - p))
        return -horner(c, q) / horner(d, q)
    return NAN


def approx_erf(x):
    t = 1.0 / (1.0 + 0.3275911 * abs(x))
    y = 1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) \
        * math.exp(-(x * x))
    return y if x >= 0 else -y


def normal_cdf(z):
    return 0.5 * (1.0 + approx_erf(z / 1.4142135623730951))


def normal_pdf(z):
    return math.exp(-(z * z) / 2.0) / 2.5066282746310002


def log_gamma(x):
    if not x > 0:
        return NAN
    s = 1.000000000190015
    s += 76.18009172947146 / (x + 1)
    s -= 86.50532032941678 / (x + 2)
    s += 24.01409824083091 / (x + 3)
    s -= 1.231739572450155 / (x + 4)
    s += 0.001208650973866179 / (x + 5)
    s -= 5.395239384953e-6 / (x + 6)
    return math.log(s * 2.5066282746310007 / x) + (x + 0.5) * math.log(x + 5.5) - (x + 5.5)


def log_beta_half(a):
    return log_gamma(a) + 0.572364942924743 - log_gamma(a + 0.5)


def _floor(v):
    return 1e-30 if v < 1e-30 else v


def continued_fraction(p, q, y):
    d = 1.0 / _floor(1.0 - (p + q) * y / (p + 1.0))
    c = 1.0
    h = d
    for m in range(1, 201):
        m = float(m)
        al = m * (q - m) * y / ((p + 2 * m - 1) * (p + 2 * m))
        d1 = 1.0 / _floor(1.0 + al * d)
        c1 = _floor(1.0 + al / c)
        be = -(p + m) * (p + q + m) * y / ((p + 2 * m) * (p + 2 * m + 1))
        d2 = 1.0 / _floor(1.0 + be * d1)
        c2 = _floor(1.0 + be / c1)
        h = h * (c1 * d1) * (c2 * d2)
        d, c = d2, c2
        if abs(c2 * d2 - 1.0) < 1e-14:
            break
    return h


def incomplete_beta_half(x, a):
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    lb = log_beta_half(a)
    bt = math.exp(0.5 * math.log(1 - x) + a * math.log(x) - lb) if not math.isnan(lb) else NAN
    if x < (a + 1) / (a + 2.5):
        return (bt / a) * continued_fraction(a, 0.5, x)
    return 1.0 - 2.0 * bt * continued_fraction(0.5, a, 1.0 - x)


def student_t_cdf(t, df):
    if df <= 0:
        return NAN
    i = incomplete_beta_half(df / (df + t * t), df / 2)
    return 1.0 - 0.5 * i if t >= 0 else 0.5 * i


def student_t_pdf(t, df):
    return math.exp(log_gamma((df + 1) / 2) - log_gamma(df / 2) - 0.5 * math.log(math.pi * df)
                    - ((df + 1) / 2) * math.log(t * t / df + 1))


def student_t_quantile(p, df):
    if p <= 0:
        return -INF
    if p >= 1:
        return INF
    if abs(p - 0.5) < 1e-15:
        return 0.0
    c = 2.0 * min(p, 1.0 - p)
    a = df / 2
    lb = log_beta_half(a)
    t0 = math.exp(a * math.log(a / (a + 0.5))) / a
    u0 = 2.0 * math.exp(0.5 * math.log(0.5 / (a + 0.5)))
    w = u0 + t0
    if c < t0 / w:
        x = (w * a * c) ** (1.0 / a)
    else:
        s = 0.5 * w * (1.0 - c)
        x = 1.0 - s * s
    x = clamp(x, 1e-15, 0.999999999999999)
    for _ in range(20):
        i = incomplete_beta_half(x, a)
        if abs(i - c) < 1e-14:
            break
        f = math.exp((a - 1) * math.log(x) - 0.5 * math.log(1 - x) - lb)
        if f == 0:
            break
        e = (i - c) / f
        big = e * (0.5 / (1 - x) + (a - 1) / x)
        x = x - e / (1.0 - 0.5 * (big if big < 1 else 1.0))
        x = clamp(x, 1e-15, 0.999999999999999)
    x = clamp(x, 1e-15, 0.999999999999999)
    t = math.sqrt(df * (1.0 / x - 1.0))
    return -t if p < 0.5 else t


def _simpson(lo, x1, g):
    h = (x1 - lo) / 200
    w = g(lo) + g(x1)
    for i in range(1, 200):
        w += (4.0 if i % 2 else 2.0) * g(h * i + lo)
    return clamp(h * w / 3, 0.0, 1.0)


def gaussian_copula_cdf(u1, u2, rho):
    if abs(rho) >= 1:
        return min(u1, u2)
    x1, x2 = normal_quantile(u1), normal_quantile(u2)
    r = math.sqrt(1 - rho * rho)
    return _simpson(-8.0, x1, lambda s: normal_pdf(s) * normal_cdf((x2 - rho * s) / r))


def t_copula_cdf(u1, u2, rho, df):
    if abs(rho) >= 1:
        return min(u1, u2)
    x1, x2 = student_t_quantile(u1, df), student_t_quantile(u2, df)
    r = math.sqrt(1 - rho * rho)
    if df + 1 <= 0:
        return NAN

    def g(s):
        z = math.sqrt((df + 1) / (df + s * s)) * (x2 - rho * s) / r
        return student_t_pdf(s, df) * student_t_cdf(z, df + 1)
    return _simpson(-15.0, x1, g)


def gaussian_copula_pdf(u1, u2, rho):
    if abs(rho) >= 1:
        return NAN
    x1, x2 = normal_quantile(u1), normal_quantile(u2)
    return math.exp((2 * rho * x1 * x2 - rho * rho * (x1 * x1 + x2 * x2)) / (2 * (1 - rho * rho))) \
        / math.sqrt(1 - rho * rho)


def t_copula_pdf(u1, u2, rho, df):
    if u1 <= 0 or u1 >= 1 or u2 <= 0 or u2 >= 1 or abs(rho) >= 1:
        return 0.0
    x1, x2 = student_t_quantile(u1, df), student_t_quantile(u2, df)
    if not (math.isfinite(x1) and math.isfinite(x2)):
        return 0.0
    q = (x1 * x1 + x2 * x2 - 2 * rho * x1 * x2) / (1 - rho * rho)
    if not math.isfinite(q) or q < 0:
        return 0.0
    f1, f2 = student_t_pdf(x1, df), student_t_pdf(x2, df)
    bad = lambda f: math.isnan(f) or f == 0 or f == INF  # noqa: E731
    if bad(f1) or bad(f2):
        return 0.0
    j = math.exp(log_gamma((df + 2) / 2) - log_gamma(df / 2) - math.log(math.pi * df)
                 - 0.5 * math.log(1 - rho * rho) - ((df + 2) / 2) * math.log(q / df + 1))
    c = j / (f1 * f2)
    if bad(c):
        return 0.0
    return min(c, 1000.0)


def rho_from_tau(tau):
    return clamp(math.sin((math.pi * tau) * 0.5), -0.9999, 0.9999)


# Archimedean families and the Frank copula -------------------------------------------------

def clayton_copula_cdf(u1, u2, theta):
    if theta <= 0:
        return u1 * u2
    s = u1 ** -theta + u2 ** -theta - 1.0
    return max(s, 0.0) ** (-1.0 / theta)


def clayton_copula_pdf(u1, u2, theta):
    if theta <= 0:
        return 1.0
    s = u1 ** -theta + u2 ** -theta - 1.0
    if s <= 0:
        return 0.0
    return (1 + theta) * u1 ** (-1 - theta) * u2 ** (-1 - theta) * s ** (-1.0 / theta - 2)


def gumbel_copula_cdf(u1, u2, theta):
    if theta < 1:
        return u1 * u2
    return math.exp(-(((-math.log(u1)) ** theta + (-math.log(u2)) ** theta) ** (1.0 / theta)))


def gumbel_copula_pdf(u1, u2, theta):
    if theta < 1 or u1 <= 0 or u1 >= 1 or u2 <= 0 or u2 >= 1:
        return 0.0
    x = max(-math.log(u1), 1e-300)
    y = max(-math.log(u2), 1e-300)
    a, b = x ** theta, y ** theta
    h = a + b
    if not (math.isfinite(h) and h > 0):
        return 0.0
    big = h ** (1.0 / theta)
    if not math.isfinite(big) or big > 100:
        return 0.0
    lv = (-big + x + y + (1 - 1 / theta) * (math.log(a) + math.log(b)) + (2 / theta - 2) * math.log(h)
          + math.log(max(theta + big - 1, 1e-300)) - math.log(big))
    if not math.isfinite(lv):
        return 0.0
    c = math.exp(lv)
    if c == INF or c == 0:
        return 0.0
    return min(c, 100.0)


def frank_tau_of_theta(theta):
    if abs(theta) < 1e-10:
        return 0.0

    def f(t):
        if abs(t) < 1e-15:
            return 1.0
        if t > 500:
            return 0.0
        if t < -500:
            return -t
        return t / (math.exp(t) - 1)
    h = theta / 400
    s = f(theta) + 1.0
    for i in range(1, 400):
        s += (4.0 if i % 2 else 2.0) * f(i * h)
    return 1 + (-4 / theta) * ((h * s) / (theta * (-3)) + 1)


def frank_copula_density(u, v, theta):
    if v >= 1 or u <= 0 or u >= 1 or v <= 0:
        return None
    a, b, g = math.exp(u * (-theta)), math.exp(v * (-theta)), math.exp(-theta)
    d = ((b - 1) * (a - 1) + (g - 1)) ** 2
    if d < 1e-300 or not math.isfinite(d):
        return None
    return b * (a * ((-theta) * (g - 1))) / d


def clamped_log_likelihood(densities):
    total, counted = 0.0, False
    for d in densities:
        if d is None or not (math.isfinite(d) and d > 0):
            continue
        total += clamp(math.log(d), -100.0, 100.0)
        counted = True
    return total if counted else -INF

#ifndef VELK_CALLABLE_H
#define VELK_CALLABLE_H

#include <QRunnable>

/* One-shot work items posted to a core's events thread, which runs each once and deletes it.
 * Bound values are stored by value; bound pointers are borrowed. Results are dropped. */
namespace VelkRunnable {

template <typename F, typename A1>
class RunFunc1 : public QRunnable {
public:
    RunFunc1(F f, A1 a1) : f_(f), a1_(a1) {}
    void run() override { (void)f_(a1_); }
private:
    F f_;
    A1 a1_;
};

template <typename F, typename A1, typename A2>
class RunFunc2 : public QRunnable {
public:
    RunFunc2(F f, A1 a1, A2 a2) : f_(f), a1_(a1), a2_(a2) {}
    void run() override { (void)f_(a1_, a2_); }
private:
    F f_;
    A1 a1_;
    A2 a2_;
};

template <typename F, typename A1, typename A2, typename A3>
class RunFunc3 : public QRunnable {
public:
    RunFunc3(F f, A1 a1, A2 a2, A3 a3) : f_(f), a1_(a1), a2_(a2), a3_(a3) {}
    void run() override { (void)f_(a1_, a2_, a3_); }
private:
    F f_;
    A1 a1_;
    A2 a2_;
    A3 a3_;
};

template <typename O, typename M>
class RunMethodPtr0 : public QRunnable {
public:
    RunMethodPtr0(O* object, M method) : object_(object), method_(method) {}
    void run() override { (void)(object_->*method_)(); }
private:
    O* object_;
    M method_;
};

template <typename O, typename M, typename A1>
class RunMethodPtr1 : public QRunnable {
public:
    RunMethodPtr1(O* object, M method, A1 a1) : object_(object), method_(method), a1_(a1) {}
    void run() override { (void)(object_->*method_)(a1_); }
private:
    O* object_;
    M method_;
    A1 a1_;
};

template <typename O, typename M>
class RunMethodCopy0 : public QRunnable {
public:
    RunMethodCopy0(const O& value, M method) : value_(value), method_(method) {}
    void run() override { (void)(value_.*method_)(); }
private:
    O value_;
    M method_;
};

/* Factories: the caller owns the new runnable until it hands it over. */
template <typename F, typename A1>
QRunnable* func(F f, A1 a1) { return new RunFunc1<F, A1>(f, a1); }
template <typename F, typename A1, typename A2>
QRunnable* func(F f, A1 a1, A2 a2) { return new RunFunc2<F, A1, A2>(f, a1, a2); }
template <typename F, typename A1, typename A2, typename A3>
QRunnable* func(F f, A1 a1, A2 a2, A3 a3) { return new RunFunc3<F, A1, A2, A3>(f, a1, a2, a3); }
template <typename O, typename M>
QRunnable* method(O* object, M m) { return new RunMethodPtr0<O, M>(object, m); }
template <typename O, typename M, typename A1>
QRunnable* method(O* object, M m, A1 a1) { return new RunMethodPtr1<O, M, A1>(object, m, a1); }
template <typename O, typename M>
QRunnable* methodOnCopy(const O& value, M m) { return new RunMethodCopy0<O, M>(value, m); }

} // namespace VelkRunnable

/* Long-lived callbacks; the component they are handed to owns and deletes them. */
namespace VelkCallable {

class Callable0 {
public:
    virtual ~Callable0() = default;
    virtual void call() = 0;
};

template <typename A>
class Callable1 {
public:
    virtual ~Callable1() = default;
    virtual void call(A a) = 0;
};

template <typename A, typename B>
class Callable2 {
public:
    virtual ~Callable2() = default;
    virtual void call(A a, B b) = 0;
};

template <typename A, typename B, typename C, typename D>
class Callable4 {
public:
    virtual ~Callable4() = default;
    virtual void call(A a, B b, C c, D d) = 0;
};

template <typename F, typename P>
class Call0Func1 : public Callable0 {
public:
    Call0Func1(F f, P p) : f_(f), p_(p) {}
    void call() override { (void)f_(p_); }
private:
    F f_;
    P p_;
};

template <typename O, typename M, typename A1>
class Call0MethodPtr1 : public Callable0 {
public:
    Call0MethodPtr1(O* object, M method, A1 a1) : object_(object), method_(method), a1_(a1) {}
    void call() override { (void)(object_->*method_)(a1_); }
private:
    O* object_;
    M method_;
    A1 a1_;
};

template <typename A, typename B>
class Call0Ignore2 : public Callable2<A, B> {
public:
    explicit Call0Ignore2(Callable0* inner) : inner_(inner) {}
    ~Call0Ignore2() override { delete inner_; }
    Call0Ignore2(const Call0Ignore2&) = delete;
    Call0Ignore2& operator=(const Call0Ignore2&) = delete;
    void call(A, B) override { inner_->call(); }
private:
    Callable0* inner_;
};

template <typename A, typename O, typename M>
class Call1MethodPtr1 : public Callable1<A> {
public:
    Call1MethodPtr1(O* object, M method) : object_(object), method_(method) {}
    void call(A a) override { (void)(object_->*method_)(a); }
private:
    O* object_;
    M method_;
};

template <typename A, typename F, typename P>
class Call1Func2Pre : public Callable1<A> {
public:
    Call1Func2Pre(F f, P p) : f_(f), p_(p) {}
    void call(A a) override { (void)f_(p_, a); }
private:
    F f_;
    P p_;
};

template <typename A, typename B>
class Call1IgnoreLeft2 : public Callable2<A, B> {
public:
    explicit Call1IgnoreLeft2(Callable1<B>* inner) : inner_(inner) {}
    ~Call1IgnoreLeft2() override { delete inner_; }
    Call1IgnoreLeft2(const Call1IgnoreLeft2&) = delete;
    Call1IgnoreLeft2& operator=(const Call1IgnoreLeft2&) = delete;
    void call(A, B b) override { inner_->call(b); }
private:
    Callable1<B>* inner_;
};

template <typename A, typename B, typename F, typename P>
class Call2Func3Pre : public Callable2<A, B> {
public:
    Call2Func3Pre(F f, P p) : f_(f), p_(p) {}
    void call(A a, B b) override { (void)f_(p_, a, b); }
private:
    F f_;
    P p_;
};

template <typename A, typename B, typename F, typename P>
class Call2Func3Post : public Callable2<A, B> {
public:
    Call2Func3Post(F f, P p) : f_(f), p_(p) {}
    void call(A a, B b) override { (void)f_(a, b, p_); }
private:
    F f_;
    P p_;
};

template <typename A, typename B, typename F>
class Call2Func2 : public Callable2<A, B> {
public:
    explicit Call2Func2(F f) : f_(f) {}
    void call(A a, B b) override { (void)f_(a, b); }
private:
    F f_;
};

template <typename A, typename B, typename C, typename D, typename F>
class Call4Func4 : public Callable4<A, B, C, D> {
public:
    explicit Call4Func4(F f) : f_(f) {}
    void call(A a, B b, C c, D d) override { (void)f_(a, b, c, d); }
private:
    F f_;
};

} // namespace VelkCallable

#endif

package android.os;

/** Stand-in of the platform's Handler: a type in method signatures only. */
public class Handler {
  public Handler() {}
}

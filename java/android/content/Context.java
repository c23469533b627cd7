package android.content;

/** Stand-in of the application context: the runtime only passes it through. */
public class Context {
  public Context() {}
}
